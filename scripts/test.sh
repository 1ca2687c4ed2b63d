#!/bin/sh
# Builds everything with warnings as errors and runs the whole test suite.
#   test.sh [BUILD_DIR [CMAKE_OPTION...]]   (default: build)
# The tests on a simulated TPM (label tpm) are part of it when their packages
# install (install-deps.sh tpm); when they do not, the script says so and
# runs the rest. -DENABLE_TPM_TESTS=OFF leaves them out (CI runs them as a
# step of their own, scripts/test-tpm.sh).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
[ $# -eq 0 ] || shift

"$top/scripts/install-deps.sh" host
tpm=ON
tpm_note=
case " $* " in
  *" -DENABLE_TPM_TESTS=OFF "*) ;;
  *)
    if ! "$top/scripts/install-deps.sh" tpm; then
      tpm_note="test.sh: the TPM tests did NOT run: their packages did not install (install-deps.sh tpm)"
      echo "$tpm_note" >&2
      trap 'echo "$tpm_note" >&2' EXIT
      tpm=OFF
    fi
    ;;
esac
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DWARNINGS_AS_ERRORS=ON -DENABLE_TPM_TESTS=$tpm "$@"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure
