#!/bin/sh
# Sign and decrypt through the stand-in key-store library on a simulated
# TPM 2.0 (tpm2-pkcs11), beside a SoftHSM2 token and the directory store, all
# three holding the same key: the first call of a process and the steady
# state.
#
#   tpm-benchmark.sh [BUILD_DIR]   (default: build-bench)
#
# Builds the probe of tests/tpm (Release, -DENABLE_TPM_TESTS=ON) and, in a
# scratch directory, starts a private simulated TPM (scripts/tpm-fixture.sh),
# makes a development store and puts it on a tpm2-pkcs11 token and a SoftHSM2
# token. The probe times each library call on its own (wall clock):
#   first call    the first call of a fresh process, the library's set-up
#                 included: for a certificate the module loaded and
#                 initialized and a session opened (no login: certificates
#                 are public), for sign and decrypt also the login; the
#                 median of TPM_BENCH_PROCESSES processes (default 15) each;
#   steady state  the calls after the first in one process; the median of
#                 TPM_BENCH_CALLS calls (default 50) in each of 3 processes.
# Sign is type 4 (SHA-256, RSA-2048), decrypt a 256-byte PKCS#1 v1.5
# ciphertext of 32 bytes. Prints a Markdown table.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
processes=${TPM_BENCH_PROCESSES:-15}
calls=${TPM_BENCH_CALLS:-50}

"$top/scripts/install-deps.sh" host tpm
command -v softhsm2-util >/dev/null 2>&1 ||
  { echo "tpm-benchmark.sh: softhsm2-util is missing (Debian package softhsm2)" >&2; exit 1; }
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DENABLE_TPM_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target tpm_probe >/dev/null
probe=$build/tests/tpm/tpm_probe
library_dir=$build/platform/vaultcrypt
[ -x "$probe" ] || { echo "tpm-benchmark.sh: no probe at $probe" >&2; exit 1; }

# The scratch folder holds a store, PINs and the simulated TPM's daemons:
# they go whatever ends the script, a signal included.
# shellcheck source=scripts/lib.sh
. "$top/scripts/lib.sh"
scratch=
remove_scratch() {
  [ -z "$scratch" ] || { "$top/scripts/tpm-fixture.sh" stop "$scratch"; rm -rf "$scratch"; }
}
at_exit remove_scratch
scratch=$(mktemp -d)
# The TPM tests' own set-up: the simulated TPM, a development store and a
# tpm2-pkcs11 token made from it, all in the scratch directory.
"$top/tests/tpm/setup.sh" "$top" "$scratch"
. "$scratch/env"
umask 077
tpm_uri=$(cat "$scratch/uri")
softhsm_uri=$("$top/scripts/provision-dev-token.sh" "$scratch/store" "$scratch/hsm" |
                sed -n "s/^export VAULTCRYPT_STORE='\(.*\)'$/\1/p")
export SOFTHSM2_CONF="$scratch/hsm/softhsm2.conf"
[ -n "$softhsm_uri" ] || { echo "tpm-benchmark.sh: no SoftHSM2 token URI" >&2; exit 1; }
umask 022

digest=$(printf 'benchmark' | openssl dgst -sha256 -binary | od -An -v -tx1 | tr -d ' \n')
printf '%s' 0123456789abcdef0123456789abcdef >"$scratch/plain"
openssl pkeyutl -encrypt -certin -inkey "$scratch/work/cert.der" -keyform DER \
  -in "$scratch/plain" -out "$scratch/cipher.bin"
sign=sign:0:4:$digest
decrypt=decrypt:0:$scratch/cipher.bin

# probe STORE OP... -> the probe's lines; stops on a failed call.
run_probe() {
  store=$1
  shift
  out=$(VAULTCRYPT_STORE=$store LD_LIBRARY_PATH=$library_dir "$probe" -t "$@")
  if printf '%s\n' "$out" | grep -qv ' 0 us='; then
    echo "tpm-benchmark.sh: a call failed on $store:" >&2
    printf '%s\n' "$out" >&2
    exit 1
  fi
  printf '%s\n' "$out"
}

# Median of the numbers on standard input, in ms with two decimals.
median_ms() {
  sort -n | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f", m / 1000 }'
}

first_call() { # STORE OP
  i=0
  while [ $i -lt "$processes" ]; do
    run_probe "$1" "$2" | sed 's/.*us=//'
    i=$((i + 1))
  done | median_ms
}

steady() { # STORE OP
  steady_store=$1
  op=$2
  set --
  i=0
  while [ $i -le "$calls" ]; do
    set -- "$@" "$op"
    i=$((i + 1))
  done
  # The first call of each process is the set-up's; the rest are timed.
  for _ in 1 2 3; do
    run_probe "$steady_store" "$@" | sed '1d; s/.*us=//'
  done | median_ms
}

echo "| store | certificate, first call | sign, first call | sign, steady | decrypt, first call | decrypt, steady |"
echo "|---|---:|---:|---:|---:|---:|"
for entry in "directory store|$scratch/store" "SoftHSM2 token|$softhsm_uri" "simulated TPM (swtpm, tpm2-abrmd)|$tpm_uri"; do
  name=${entry%%|*}
  store=${entry#*|}
  printf '| %s | %s ms | %s ms | %s ms | %s ms | %s ms |\n' "$name" \
    "$(first_call "$store" cert:0)" "$(first_call "$store" "$sign")" "$(steady "$store" "$sign")" \
    "$(first_call "$store" "$decrypt")" "$(steady "$store" "$decrypt")"
done
echo
echo "processes per first-call figure: $processes; timed calls per steady figure: $((3 * calls)) (3 processes)"
