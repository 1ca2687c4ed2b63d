#!/bin/sh
# Many processes at once on one SoftHSM2 development token, as a test
# station or parallel CI jobs have them: each process signs once and reads
# certificate 0 through the key-store library (tests/token/token_caller),
# and every result is compared with what the directory store with the same
# key gives. Prints how many processes failed, by the statuses they got.
#
#   token-parallel.sh BUILD_DIR [PROCESSES [AT_ONCE]]   (default: 600 processes, 8 at a time)
#
# BUILD_DIR is a build with the tests (scripts/test.sh makes one). The token
# is made from the fixed test store in a scratch directory, which is removed
# afterwards. Exits with 1 when any process failed.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] && [ $# -le 3 ] || { echo "usage: $0 BUILD_DIR [PROCESSES [AT_ONCE]]" >&2; exit 2; }
caller=$1/tests/token/token_caller
processes=${2:-600}
at_once=${3:-8}
[ -x "$caller" ] || { echo "$0: no $caller: build the tests first" >&2; exit 2; }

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
[ "$failed" -eq 0 ]
