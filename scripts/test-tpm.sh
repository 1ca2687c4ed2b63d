#!/bin/sh
# The key store on a simulated TPM 2.0 through tpm2-pkcs11: installs what is
# missing (install-deps.sh host tpm), builds with the TPM tests and runs the
# tests labelled tpm. The tests start their own simulated TPM, D-Bus bus and
# resource manager inside the build directory and stop them again
# (scripts/tpm-fixture.sh); a missing program fails them, none is skipped.
#   test-tpm.sh [BUILD_DIR [CMAKE_OPTION...]]   (default: build)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
[ $# -eq 0 ] || shift

"$top/scripts/install-deps.sh" host tpm
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DWARNINGS_AS_ERRORS=ON -DENABLE_TPM_TESTS=ON "$@"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -j "$(nproc)" -L tpm --output-on-failure
