#!/bin/sh
# Many processes at once on one SoftHSM2 development token, as a test
# station or parallel CI jobs have them: each process signs once and reads
# certificate 0 through the key-store library (tests/token/token_caller),
# and every result is compared with what the directory store with the same
# key gives. Prints how many processes failed, by the statuses they got.
#
#   token-parallel.sh [--trace] BUILD_DIR [PROCESSES [AT_ONCE]]
#       (default: 600 processes, 8 at a time)
#
# BUILD_DIR is a build with the tests (scripts/test.sh makes one). The token
# is made from the fixed test store in a scratch directory, which is removed
# afterwards. Exits with 1 when any process failed.
#
# --trace: the processes reach the token through the tests' fault module
# (tests/token/fault_module.cpp), which only times the calls here; the
# script then says how many processes met a fault that passed, which, and
# how long each took to get through it: from the first call that showed
# the fault (an error, an empty slot list, or the library closing the
# module to start afresh) to the start of the set-up that worked. The
# timing costs the processes a file write per call.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
trace=
if [ "${1-}" = --trace ]; then
  trace=1
  shift
fi
[ $# -ge 1 ] && [ $# -le 3 ] || { echo "usage: $0 [--trace] BUILD_DIR [PROCESSES [AT_ONCE]]" >&2; exit 2; }
caller=$1/tests/token/token_caller
fault_module=$1/tests/token/fault_module.so
processes=${2:-600}
at_once=${3:-8}
[ -x "$caller" ] || { echo "$0: no $caller: build the tests first" >&2; exit 2; }
[ -z "$trace" ] || [ -f "$fault_module" ] || { echo "$0: no $fault_module: build the tests first" >&2; exit 2; }
fault_module=$(cd "$(dirname "$fault_module")" && pwd)/fault_module.so # absolute, for the URI

# shellcheck source=scripts/lib.sh
. "$top/scripts/lib.sh"
# The scratch directory holds the token with its key and PIN: removed also
# when the run is interrupted.
scratch=
remove_scratch() { [ -z "$scratch" ] || rm -rf "$scratch"; }
at_exit remove_scratch
scratch=$(mktemp -d "${TMPDIR:-/tmp}/token-parallel.XXXXXX")
store=$top/tests/fixtures/store
eval "$("$top/scripts/provision-dev-token.sh" "$store" "$scratch/hsm" parallel)"
export SOFTHSM2_CONF VAULTCRYPT_STORE

digest=$(printf 'parallel processes' | openssl dgst -sha256 -binary | od -An -v -tx1 | tr -d ' \n')
expected=$(VAULTCRYPT_STORE=$store "$caller" "sign:0:4:$digest" cert:0)
case "$expected" in
  "sign 0 4 0 "?*"
cert 0 0 "?*) ;;
  *) echo "$0: the directory store gave no reference: $expected" >&2; exit 1 ;;
esac

if [ -n "$trace" ]; then
  # The module the URI names, percent-decoded, behind the fault module.
  FAULT_MODULE_TARGET=$(printf '%s\n' "$VAULTCRYPT_STORE" | LC_ALL=C awk '{
    match($0, /module-path=[^&]*/)
    value = substr($0, RSTART + 12, RLENGTH - 12)
    for (i = 0; i < 256; i++) code[sprintf("%02X", i)] = sprintf("%c", i)
    out = ""
    for (i = 1; i <= length(value); i++) {
      c = substr(value, i, 1)
      if (c == "%") { out = out code[toupper(substr(value, i + 1, 2))]; i += 2 } else out = out c
    }
    print out
  }')
  VAULTCRYPT_STORE=$(printf '%s\n' "$VAULTCRYPT_STORE" |
    sed "s|module-path=[^&]*|module-path=$(pkcs11_query_value "$fault_module")|")
  FAULT_MODULE_TIMES=$scratch/times
  export FAULT_MODULE_TARGET FAULT_MODULE_TIMES
fi

mkdir "$scratch/out"
start=$(date +%s.%N)
seq "$processes" | xargs -P "$at_once" -I '{}' \
  sh -c 'exec "$1" "sign:0:4:$2" cert:0 >"$3/{}" 2>"$3/{}.err"' sh "$caller" "$digest" "$scratch/out"
end=$(date +%s.%N)

# One line per process that did not get both results right: its statuses,
# or "wrong bytes".
for n in $(seq "$processes"); do
  got=$(cat "$scratch/out/$n")
  [ "$got" = "$expected" ] && continue
  sign=$(printf '%s\n' "$got" | awk '$1 == "sign" { print $4 }')
  cert=$(printf '%s\n' "$got" | awk '$1 == "cert" { print $3 }')
  if [ "$sign" = 0 ] && [ "$cert" = 0 ]; then
    echo "wrong bytes"
  else
    echo "signature ${sign:-none}, certificate ${cert:-none}"
  fi
done >"$scratch/failures"
failed=$(wc -l <"$scratch/failures")
stderr_lines=$(cat "$scratch"/out/*.err | wc -l)
printf '%s processes, %s at a time, %.1f s: %s failed\n' "$processes" "$at_once" \
  "$(awk "BEGIN { print $end - $start }")" "$failed"
sort "$scratch/failures" | uniq -c | sed 's/^/  /'
[ "$stderr_lines" -eq 0 ] || echo "  $stderr_lines lines on standard error"

# Per process: its calls in order; a C_Initialize after the first is a
# fresh start after a fault.
if [ -n "$trace" ]; then
  sort -k1,1n -k2,2n "$scratch/times" | awk '
    function finish() {
      if (pid == "" || inits < 2) return
      rode++
      seen[firstKind]++
      window = (lastInit - firstFault) / 1000
      windows[rode] = window
      if (inits > maxTries) maxTries = inits
      if (window > longest) longest = window
    }
    $1 != pid { finish(); pid = $1; inits = 0; firstFault = "" }
    {
      fault = ($4 != 0 && $3 != "C_Finalize") || $3 == "C_GetSlotList:none" || ($3 == "C_Finalize" && inits > 0)
      if (fault && firstFault == "") {
        firstFault = $2
        firstKind = $3 == "C_Finalize" ? "no error, the library started afresh" : $3 " " $4
      }
      if ($3 == "C_Initialize") { inits++; lastInit = $2 }
    }
    END {
      finish()
      printf "  %d processes met a fault that passed", rode
      if (rode > 0) {
        n = asort_(windows)
        printf ": got through after %.1f ms (median), %.1f ms (99th percentile), %.1f ms (longest)",
          windows[int((n + 1) / 2)], windows[(int(n * 0.99) > 0) ? int(n * 0.99) : 1], longest
        printf "; at most %d set-ups in one process", maxTries
      }
      printf "\n"
      for (f in seen) printf "    %6d first showed as %s\n", seen[f], f
    }
    # windows sorted in place (insertion sort: there are few)
    function asort_(a,   i, j, v, n) {
      n = 0
      for (i in a) n++
      for (i = 2; i <= n; i++) {
        v = a[i]
        for (j = i - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]
        a[j + 1] = v
      }
      return n
    }'
fi
[ "$failed" -eq 0 ]
