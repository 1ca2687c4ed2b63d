#!/bin/sh
# Measures what docs/benchmarks.md quotes, each figure beside its floor and
# taken in the same run:
#   1. the stand-in key-store library per call beside the same RSA operation
#      through libcrypto with the key already loaded (bench/vaultcrypt_bench);
#   2. freezeBUS true beside flock(1) on the same lock file and sh -c true;
#   3. a full harness run (key and certificate, generated data) beside a plain
#      shell script running the same openssl and cmp commands in the same order;
#   4. peak resident memory: /usr/bin/time -v of each process tree, and the
#      harness's and the runner's own high-water mark with the mappings that
#      make it up.
#
#   benchmark.sh [BUILD_DIR [RESULTS_DIR]]
#       (defaults: build-bench, BUILD_DIR/results)
#
# Builds a release build with the benchmarks on, provisions a throwaway key
# store and lock file in a scratch directory, prints a summary and keeps the
# raw reports (Google Benchmark and hyperfine JSON, time -v output) in
# RESULTS_DIR. Runs and rounds can be changed through the environment:
# BENCH_PROCESS_RUNS (default 300), BENCH_HARNESS_RUNS (default 40).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
results=${2:-$build/results}
process_runs=${BENCH_PROCESS_RUNS:-300}
harness_runs=${BENCH_HARNESS_RUNS:-40}

"$top/scripts/install-deps.sh" host bench
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

harness=$build/harness/VaultCryptoProbe_Suite
runner=$build/can_runner/freezeBUS
mkdir -p "$results"
results=$(cd "$results" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Median (seconds) of the n-th command of a hyperfine JSON export.
median() {
  sed -n 's/^ *"median": *\([0-9.eE+-]*\),*$/\1/p' "$1" | sed -n "${2}p"
}
# "<name> <median ms> <ratio to floor>" for one line of a table.
row() {
  awk -v name="$1" -v t="$2" -v floor="$3" \
    'BEGIN { printf "  %-44s %9.2f ms %7.3f\n", name, t * 1000, t / floor }'
}
# Peak resident set of a process tree as /usr/bin/time -v reports it.
peak_of_tree() {
  /usr/bin/time -v -o "$scratch/time.out" "$@" >/dev/null 2>&1 || true
  cat "$scratch/time.out" >>"$results/time-v.txt"
  sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$scratch/time.out"
}

# Dumps the memory of process $1: its high-water mark and the mappings that
# hold the most resident memory, summed by file (anonymous memory, heap and
# stack by their kernel names).
cat >"$scratch/memory-of" <<'SH'
#!/bin/sh
grep -E '^(VmHWM|VmRSS):' "/proc/$1/status"
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = NF >= 6 ? $6 : "[anonymous]"; sub(".*/", "", name) }
     /^Rss:/ { rss[name] += $2 }
     END { for (n in rss) if (rss[n] > 0) printf "  %6d kB  %s\n", rss[n], n }' "/proc/$1/smaps" |
  sort -rn | head -n 8
SH
chmod +x "$scratch/memory-of"

{
  echo "date:     $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "machine:  $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(nproc) cores"
  echo "system:   $(uname -srm), $(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "tools:    $(openssl version), $(hyperfine --version), $(flock --version | head -n 1)"
  echo "load:     $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min)"
  echo "commit:   $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)"
} | tee "$results/summary.txt"
: >"$results/time-v.txt"

echo
echo "== stand-in key-store library per call, beside libcrypto with the key loaded"
"$build/bench/vaultcrypt_bench" --benchmark_out="$results/library.json" --benchmark_out_format=json \
  >"$results/library.txt"
sed -n '/^medians in microseconds/,$p' "$results/library.txt" | tee -a "$results/summary.txt"

"$top/scripts/provision-dev-store.sh" "$scratch/store" "$scratch/work" >/dev/null
export VAULTCRYPT_STORE="$scratch/store"
export BUSGUARD_LOCK_FILE="$scratch/can.lock"
: >"$BUSGUARD_LOCK_FILE"

if [ -x "$runner" ]; then
  hyperfine -N --style basic --warmup 20 --runs "$process_runs" \
    --export-json "$results/runner.json" \
    "sh -c true" "flock $BUSGUARD_LOCK_FILE true" "$runner true" >"$results/runner.txt"
  floor=$(median "$results/runner.json" 1)
  peer=$(median "$results/runner.json" 2)
  own=$(median "$results/runner.json" 3)
  {
    echo
    echo "== whole processes: medians of $process_runs runs (hyperfine -N), ratio to sh -c true"
    row "sh -c true (floor)" "$floor" "$floor"
    row "flock LOCKFILE true (peer)" "$peer" "$floor"
    row "freezeBUS true" "$own" "$floor"
    awk -v a="$own" -v b="$peer" 'BEGIN { printf "  freezeBUS / flock: %.3f (goal: at most 1)\n", a / b }'
  } | tee -a "$results/summary.txt"
else
  echo "(no freezeBUS in this tree: runner figures skipped)" | tee -a "$results/summary.txt"
fi

# The floor of a harness run: the commands the harness starts, in its order,
# from one plain shell script. It works on the files that the harness run
# before it left in the directory.
cat >"$scratch/harness-floor.sh" <<'SH'
cmp ReadCertificate0 file_1021 && echo SUCCESS
cmp ReadCertificate1 file_1024 && echo SUCCESS
cmp ReadCertificate2 file_1025 && echo SUCCESS
openssl pkeyutl -verify -in Digest32 -sigfile Digest32.signature -certin -inkey 'cert.der' -pkeyopt digest:sha256
openssl pkeyutl -verify -in Digest64 -sigfile Digest64.signature -certin -inkey 'cert.der' -pkeyopt digest:sha512
cat DecryptData
openssl pkeyutl -encrypt -certin -inkey ./'cert.der' -keyform DER -in ./DecryptData -out GeneratedData
cat DecryptData | openssl rsautl -sign -inkey 'key.der' -keyform DER | sha256sum
cmp OUT_DecrypedFile DecryptData && echo SUCCESS
SH
cd "$scratch/work"
"$harness" key.der cert.der >"$results/harness-output.txt" 2>&1
sh "$scratch/harness-floor.sh" >"$results/harness-floor-output.txt" 2>&1
hyperfine -N --style basic --warmup 3 --runs "$harness_runs" \
  --export-json "$results/harness.json" \
  "sh $scratch/harness-floor.sh" "$harness key.der cert.der" >"$results/harness.txt"
floor=$(median "$results/harness.json" 1)
own=$(median "$results/harness.json" 2)
{
  echo
  echo "== full harness run: medians of $harness_runs runs (hyperfine -N), ratio to the plain script"
  row "sh harness-floor.sh (floor)" "$floor" "$floor"
  row "VaultCryptoProbe_Suite key.der cert.der" "$own" "$floor"
  echo "  (goal: at most 1.10)"
} | tee -a "$results/summary.txt"

# The harness's own memory: a cmp in front of the real one dumps it when the
# harness starts its last command, after every library call.
mkdir "$scratch/bin"
cat >"$scratch/bin/cmp" <<SH
#!/bin/sh
if [ "\$1" = OUT_DecrypedFile ]; then
  pid=\$PPID
  while [ "\$pid" -gt 1 ] && [ "\$(readlink "/proc/\$pid/exe")" != "$(readlink -f "$harness")" ]; do
    pid=\$(awk '{ print \$4 }' "/proc/\$pid/stat")
  done
  "$scratch/memory-of" "\$pid" >"$scratch/harness-memory.txt"
fi
exec /usr/bin/cmp "\$@"
SH
chmod +x "$scratch/bin/cmp"
PATH="$scratch/bin:$PATH" "$harness" key.der cert.der >/dev/null 2>&1

{
  echo
  echo "== peak resident memory"
  echo "  /usr/bin/time -v, whole process tree (the largest of the process and all it started):"
  echo "    sh -c true:                          $(peak_of_tree sh -c true) kB"
  echo "    VaultCryptoProbe_Suite key.der cert.der: $(peak_of_tree "$harness" key.der cert.der) kB"
  echo "    sh harness-floor.sh:                 $(peak_of_tree sh "$scratch/harness-floor.sh") kB"
  echo "    openssl pkeyutl -verify (one tool):  $(peak_of_tree openssl pkeyutl -verify -in Digest32 \
    -sigfile Digest32.signature -certin -inkey cert.der -pkeyopt digest:sha256) kB"
  if [ -x "$runner" ]; then
    echo "    freezeBUS true:                      $(peak_of_tree "$runner" true) kB"
    echo "    flock LOCKFILE true:                 $(peak_of_tree flock "$BUSGUARD_LOCK_FILE" true) kB"
  fi
  echo "  the harness itself, at its last command (after every library call):"
  sed 's/^/    /' "$scratch/harness-memory.txt"
  if [ -x "$runner" ]; then
    echo "  the runner itself, while its command runs:"
    "$runner" "$scratch/memory-of \$PPID" 2>/dev/null | sed -n '/^Vm\|^  /s/^/    /p'
  fi
} | tee -a "$results/summary.txt"
echo
echo "raw reports in $results"
