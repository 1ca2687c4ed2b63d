#!/bin/sh
# Measures what docs/benchmarks.md quotes, each figure beside its floor and
# taken in the same run:
#   1. the stand-in key-store library per call beside the same RSA operation
#      through libcrypto with the key already loaded (bench/vaultcrypt_bench);
#   1a. the same on a SoftHSM2 token made from the test store, beside raw
#      PKCS#11 calls with the key handle found, the file store beside, and a
#      process's first call beside the same first signature through raw
#      PKCS#11 calls, timed in fresh processes and its instructions counted
#      with callgrind (bench/token_bench);
#   2. freezeBUS true beside flock(1) on the same lock file and sh -c true,
#      with empty C and C++ programs to show what starting a process costs;
#   3. a full harness run (key and certificate, generated data) beside its
#      floor, bench/harness_floor: the same library calls, result files and
#      commands, each command through its own shell as the harness starts it,
#      and nothing else; beside them, to show where the time goes, the
#      commands alone from one plain shell script and with one shell per
#      command, and the harness against the scripted double of the library,
#      which does no RSA;
#   4. peak resident memory: /usr/bin/time -v of each process tree, and the
#      harness's and the runner's own high-water mark with the mappings that
#      make it up.
#
#   benchmark.sh [BUILD_DIR [RESULTS_DIR]]
#       (defaults: build-bench, BUILD_DIR/results)
#
# Builds a release build with the benchmarks on, provisions a throwaway key
# store and lock file in a scratch directory, prints a summary (also saved as
# RESULTS_DIR/summary.txt) and keeps the raw reports there: Google Benchmark
# and hyperfine JSON, time -v output, the programs' console output.
#
# hyperfine runs its commands one after the other; on a shared machine the
# load drifts in between. So every comparison runs in ROUNDS rounds of all
# its commands, and the medians are taken over the runs of all rounds.
# Environment: BENCH_ROUNDS (default 20), BENCH_PROCESS_RUNS and
# BENCH_HARNESS_RUNS, runs per command and round (defaults 15 and 3).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$top/scripts/lib.sh"
build=${1:-$top/build-bench}
results=${2:-$build/results}
rounds=${BENCH_ROUNDS:-20}
process_runs=${BENCH_PROCESS_RUNS:-15}
harness_runs=${BENCH_HARNESS_RUNS:-3}

"$top/scripts/install-deps.sh" host bench
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON -DBUILD_TESTING=ON >/dev/null
targets="VaultCryptoProbe_Suite harness_floor vaultcrypt_bench token_bench vaultcrypt_double"
if [ -f "$top/can_runner/CMakeLists.txt" ]; then
  targets="$targets freezeBUS"
fi
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $targets >/dev/null

harness=$build/harness/VaultCryptoProbe_Suite
harness_floor=$build/bench/harness_floor
runner=$build/can_runner/freezeBUS
double_dir=$build/tests/doubles/vaultcrypt
mkdir -p "$results"
results=$(cd "$results" && pwd)
rm -f "$results"/*.json "$results"/*.txt
scratch=$(mktemp -d)
# The scratch directory holds a key store with its private key: removed also
# when the run is interrupted.
remove_scratch() { rm -rf "$scratch"; }
at_exit remove_scratch

# compare NAME RUNS COMMAND...: hyperfine -N on the commands, ROUNDS times;
# writes the pooled median wall time of each command, in seconds, one a line,
# to $scratch/NAME.medians, and its CPU time (user + system, the process and
# all it started; the mean of the rounds' means) to $scratch/NAME.cpu.
compare() {
  name=$1
  runs=$2
  shift 2
  round=1
  while [ "$round" -le "$rounds" ]; do
    hyperfine -N --style basic --warmup 1 --runs "$runs" \
      --export-json "$results/$name-round$round.json" "$@" >>"$results/$name.txt" 2>&1
    round=$((round + 1))
  done
  # "<command number> <seconds>" for every run of every round
  awk '/"command":/ { n++ } /"times": \[/ { inside = 1; next } inside && /\]/ { inside = 0 }
       inside { v = $1; sub(",", "", v); print n, v }
       FNR == 1 { n = 0 }' "$results/$name"-round*.json >"$scratch/$name.times"
  awk '/"command":/ { n++ } FNR == 1 { n = 0; rounds++ }
       /"user":/ { v = $2; sub(",", "", v); cpu[n] += v }
       /"system":/ { v = $2; sub(",", "", v); cpu[n] += v }
       END { for (i = 1; i in cpu; i++) print cpu[i] / rounds }' "$results/$name"-round*.json \
    >"$scratch/$name.cpu"
  : >"$scratch/$name.medians"
  command=1
  while [ "$command" -le $# ]; do
    awk -v c="$command" '$1 == c { print $2 }' "$scratch/$name.times" | sort -g |
      awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }' \
        >>"$scratch/$name.medians"
    command=$((command + 1))
  done
}
# row NAME COMPARISON N: one line of a table, command N of the comparison
# beside command 1, its floor: median wall time and ratio, CPU time and ratio.
row() {
  awk -v name="$1" -v t="$(sed -n "${3}p" "$scratch/$2.medians")" -v floor="$(sed -n 1p "$scratch/$2.medians")" \
    -v c="$(sed -n "${3}p" "$scratch/$2.cpu")" -v cfloor="$(sed -n 1p "$scratch/$2.cpu")" \
    'BEGIN { printf "  %-46s %9.2f ms %7.3f %9.2f ms %7.3f\n", name, t * 1000, t / floor, c * 1000, c / cfloor }'
}
header() { printf '  %-46s %12s %7s %12s %7s\n' "" "wall median" "ratio" "CPU" "ratio"; }
# Peak resident set of a process tree as /usr/bin/time -v reports it, in kB.
peak_of_tree() {
  /usr/bin/time -v -o "$scratch/time.out" "$@" >/dev/null 2>&1 || true
  { echo "== $*"; cat "$scratch/time.out"; } >>"$results/time-v.txt"
  sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$scratch/time.out"
}

# memory-of PID: the process's CPU time so far, its resident high-water mark
# and the mappings that hold the most resident memory, summed by file
# (anonymous memory, heap and stack by their kernel names), with the part
# that the process wrote itself (private dirty: heap, stack, relocated data).
cat >"$scratch/memory-of" <<'SH'
#!/bin/sh
awk '{ printf "CPU time so far: %.2f ms\n", $1 / 1e6 }' "/proc/$1/schedstat"
grep -E '^(VmHWM|VmRSS):' "/proc/$1/status"
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = NF >= 6 ? $6 : "[anonymous]"; sub(".*/", "", name) }
     /^Rss:/ { rss[name] += $2; total += $2 }
     /^Private_Dirty:/ { own[name] += $2; owntotal += $2 }
     END { printf "  %6d kB resident, %6d kB of it written   all mappings\n", total, owntotal
           for (n in rss) if (rss[n] > 0) printf "  %6d kB resident, %6d kB of it written   %s\n", rss[n], own[n], n }' \
  "/proc/$1/smaps" | sort -k1,1nr | head -n 9
SH
chmod +x "$scratch/memory-of"

{
  echo "date:     $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "machine:  $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(nproc) cores"
  echo "system:   $(uname -srm), $(sed -n 's/^PRETTY_NAME="\(.*\)"$/\1/p' /etc/os-release)"
  echo "tools:    $(openssl version | cut -d' ' -f1-2), $(hyperfine --version), $(flock --version | head -n 1)"
  echo "load:     $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min, at the start)"
  echo "commit:   $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)"
} | tee "$results/summary.txt"

echo
echo "== stand-in key-store library per call, beside libcrypto with the key loaded"
"$build/bench/vaultcrypt_bench" --benchmark_out="$results/library.json" --benchmark_out_format=json \
  >"$results/library.txt" 2>&1
sed -n '/^medians of the repetitions/,$p' "$results/library.txt" | tee -a "$results/summary.txt"

echo
echo "== stand-in key-store library on a SoftHSM2 token per call, beside raw PKCS#11 calls with the key handle found"
"$build/bench/token_bench" --benchmark_out="$results/token.json" --benchmark_out_format=json \
  >"$results/token.txt" 2>&1
sed -n '/^first call of a fresh process/,/^$/p; /^medians of the repetitions/,$p' "$results/token.txt" |
  tee -a "$results/summary.txt"
# The same first call, its instructions counted (callgrind, inside the call
# alone): a figure that the load on a shared machine does not move. Both
# sides on one token, in turns: what SoftHSM2 does for a first call changes
# a little as its token is used.
(
  eval "$("$top/scripts/provision-dev-token.sh" "$top/tests/fixtures/store" "$scratch/counted-hsm" counted)"
  export SOFTHSM2_CONF VAULTCRYPT_STORE
  for _ in 1 2 3; do
    for side in floor library; do
      valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect='counted_first_call_*' \
        "$build/bench/token_bench" --first-call=$side 2>&1 | sed -n 's/^==[0-9]*== Collected : //p'
    done | paste -s -d ' '
  done
) >"$scratch/instructions"
awk '{ printf "  pair %d: floor %d, library %d, ratio %.4f\n", NR, $1, $2, $2 / $1; r[NR] = $2 / $1 }
     END { asort_(r); printf "  median ratio %.4f (goal: at most 1.05)\n\n", r[2] }
     function asort_(a,   i, j, v) { for (i = 2; i <= 3; i++) { v = a[i]; for (j = i - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]; a[j + 1] = v } }' \
  "$scratch/instructions" | { echo "first call, instructions (callgrind), one token, three pairs in turns"; cat; } |
  tee -a "$results/summary.txt"

"$top/scripts/provision-dev-store.sh" "$scratch/store" "$scratch/work" >/dev/null
export VAULTCRYPT_STORE="$scratch/store"
export BUSGUARD_LOCK_FILE="$scratch/can.lock"
export SHELL=/bin/sh # the shell of flock -c, as freezeBUS's
: >"$BUSGUARD_LOCK_FILE"
cd "$scratch/work"

if [ -x "$runner" ]; then
  echo 'int main() { return 0; }' >"$scratch/empty.c"
  cc -O2 -o "$scratch/empty-c" "$scratch/empty.c"
  c++ -O2 -x c++ -o "$scratch/empty-c++" "$scratch/empty.c" -Wl,--no-as-needed -lstdc++
  compare runner "$process_runs" "sh -c true" "flock $BUSGUARD_LOCK_FILE true" \
    "flock $BUSGUARD_LOCK_FILE -c true" "$runner true" "$scratch/empty-c" "$scratch/empty-c++"
  {
    echo
    echo "== runner: $((rounds * process_runs)) runs each (hyperfine -N, $rounds rounds), ratio to sh -c true"
    header
    row "sh -c true (floor)" runner 1
    row "flock LOCKFILE true (peer)" runner 2
    row "flock LOCKFILE -c true (peer, command via sh)" runner 3
    row "freezeBUS true" runner 4
    row "empty C program" runner 5
    row "empty C++ program (libstdc++ loaded)" runner 6
    for column in medians cpu; do
      awk -v what="$column" -v a="$(sed -n 4p "$scratch/runner.$column")" \
        -v b="$(sed -n 2p "$scratch/runner.$column")" -v c="$(sed -n 3p "$scratch/runner.$column")" \
        'BEGIN { printf "  %-6s freezeBUS / flock %.3f, freezeBUS / flock -c %.3f (goal: at most 1)\n",
                 what == "cpu" ? "CPU:" : "wall:", a / b, a / c }'
    done
  } | tee -a "$results/summary.txt"
else
  echo "(no freezeBUS in this tree: runner figures skipped)" | tee -a "$results/summary.txt"
fi

# The commands that the harness starts, in its order, from one plain shell
# script, working on the files that the harness run before it left in the
# directory; and the same with each command through a shell of its own, as
# the harness's system() starts it. They leave out the library's work.
cat >"$scratch/commands.sh" <<'SH'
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
sed 's/.*/sh -c "&"/' "$scratch/commands.sh" >"$scratch/commands-shells.sh"

# All must have done the same work: the same verdicts from the tools.
"$harness" key.der cert.der >"$results/harness-output.txt" 2>&1
"$harness_floor" key.der cert.der >"$results/harness-floor-output.txt" 2>&1
sh "$scratch/commands.sh" >"$results/commands-output.txt" 2>&1
verdicts() { grep -E '^(SUCCESS|Signature Verified Successfully)$|  -$' "$1"; }
for output in harness-floor-output.txt commands-output.txt; do
  if [ "$(verdicts "$results/harness-output.txt")" != "$(verdicts "$results/$output")" ] ||
    [ "$(verdicts "$results/$output" | wc -l)" -ne 7 ]; then
    echo "benchmark.sh: the harness and $output disagree; see $results" >&2
    exit 1
  fi
done

# The scripted double answers every call with success and pattern bytes of
# the stand-in's lengths; the tools then run as usual and reject them.
printf 'cert 0 %s\ncert 0 %s\ncert 0 %s\nsign 0 256\nsign 0 256\ndecrypt 0 32\n' \
  "$(wc -c <file_1021)" "$(wc -c <file_1024)" "$(wc -c <file_1025)" >"$scratch/double.script"
compare harness "$harness_runs" "$harness_floor key.der cert.der" "$harness key.der cert.der" \
  "sh $scratch/commands.sh" "sh $scratch/commands-shells.sh" \
  "env LD_LIBRARY_PATH=$double_dir VAULTCRYPT_DOUBLE_SCRIPT=$scratch/double.script $harness key.der cert.der"
{
  echo
  echo "== full harness run: $((rounds * harness_runs)) runs each (hyperfine -N, $rounds rounds), ratio to harness_floor"
  header
  row "harness_floor (floor: same calls and commands)" harness 1
  row "VaultCryptoProbe_Suite key.der cert.der" harness 2
  row "sh commands.sh (the commands alone, one sh)" harness 3
  row "sh commands-shells.sh (one sh -c per command)" harness 4
  row "env ... VaultCryptoProbe_Suite (library double)" harness 5
  for column in medians cpu; do
    awk -v what="$column" -v a="$(sed -n 2p "$scratch/harness.$column")" \
      -v b="$(sed -n 1p "$scratch/harness.$column")" \
      'BEGIN { printf "  %-6s VaultCryptoProbe_Suite / harness_floor %.3f (goal: at most 1.10)\n",
               what == "cpu" ? "CPU:" : "wall:", a / b }'
  done
} | tee -a "$results/summary.txt"

# The harness's own memory and CPU time, and its floor's: a cmp in front of
# the real one dumps them when the program starts its last command, after
# every library call. Processes alone, without the commands they start: the
# difference is the harness's own work, smaller than the whole runs' spread.
mkdir "$scratch/bin"
cat >"$scratch/bin/cmp" <<SH
#!/bin/sh
if [ "\$1" = OUT_DecrypedFile ]; then
  pid=\$PPID
  while [ "\$pid" -gt 1 ]; do
    case "\$(readlink "/proc/\$pid/exe")" in
      "$(readlink -f "$harness")") "$scratch/memory-of" "\$pid" >"$scratch/harness-memory.txt"; break ;;
      "$(readlink -f "$harness_floor")") "$scratch/memory-of" "\$pid" >"$scratch/floor-memory.txt"; break ;;
    esac
    pid=\$(awk '{ print \$4 }' "/proc/\$pid/stat")
  done
fi
exec /usr/bin/cmp "\$@"
SH
chmod +x "$scratch/bin/cmp"
# own-cpu FILE: the CPU time line of a dump, in ms
own_cpu() { sed -n 's/^CPU time so far: \([0-9.]*\) ms$/\1/p' "$1"; }
: >"$scratch/harness-cpu.list"
: >"$scratch/floor-cpu.list"
run=1
while [ "$run" -le 15 ]; do
  PATH="$scratch/bin:$PATH" "$harness_floor" key.der cert.der >/dev/null 2>&1
  own_cpu "$scratch/floor-memory.txt" >>"$scratch/floor-cpu.list"
  PATH="$scratch/bin:$PATH" "$harness" key.der cert.der >/dev/null 2>&1
  own_cpu "$scratch/harness-memory.txt" >>"$scratch/harness-cpu.list"
  run=$((run + 1))
done
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
{
  echo
  echo "== the processes alone (not the commands they start), CPU time at the last command, median of 15 runs each"
  awk -v h="$(median "$scratch/harness-cpu.list")" -v f="$(median "$scratch/floor-cpu.list")" \
    'BEGIN { printf "  harness_floor %.2f ms, VaultCryptoProbe_Suite %.2f ms: the harness'"'"'s own work %.2f ms\n", f, h, h - f }'
} | tee -a "$results/summary.txt"

{
  echo
  echo "== peak resident memory"
  echo "  /usr/bin/time -v, whole process tree (the largest of the process and all it started):"
  echo "    sh -c true:                               $(peak_of_tree sh -c true) kB"
  echo "    openssl pkeyutl -verify (one tool):       $(peak_of_tree openssl pkeyutl -verify -in Digest32 \
    -sigfile Digest32.signature -certin -inkey cert.der -pkeyopt digest:sha256) kB"
  echo "    sh commands.sh:                           $(peak_of_tree sh "$scratch/commands.sh") kB"
  echo "    harness_floor key.der cert.der:           $(peak_of_tree "$harness_floor" key.der cert.der) kB"
  echo "    VaultCryptoProbe_Suite key.der cert.der:  $(peak_of_tree "$harness" key.der cert.der) kB"
  if [ -x "$runner" ]; then
    echo "    flock LOCKFILE true:                      $(peak_of_tree flock "$BUSGUARD_LOCK_FILE" true) kB"
    echo "    freezeBUS true:                           $(peak_of_tree "$runner" true) kB"
  fi
  echo "  the harness itself, at its last command (after every library call):"
  sed 's/^/    /' "$scratch/harness-memory.txt"
  if [ -x "$runner" ]; then
    echo "  the runner itself, while its command runs:"
    "$runner" "$scratch/memory-of \$PPID" 2>/dev/null | sed -n '/^CPU\|^Vm\|^  /s/^/    /p'
  fi
} | tee -a "$results/summary.txt"
echo
echo "raw reports in $results"
