#!/bin/sh
# The key store on a simulated TPM 2.0 through tpm2-pkcs11: installs what is
# missing (install-deps.sh host tpm), builds with the TPM tests and runs the
# tests labelled tpm. The tests start their own simulated TPM, D-Bus bus and
# resource manager inside the build directory and stop them again
# (scripts/tpm-fixture.sh); a missing program fails them, none is skipped.
#   test-tpm.sh [BUILD_DIR [CMAKE_OPTION...]]   (default: build)
# BUILD_DIR is configured as demo.sh and test.sh configure it (Debug, warnings
# as errors), so that after them only the TPM tests are built.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
[ $# -eq 0 ] || shift

echo "test-tpm.sh: run as root, it installs the Debian packages that it misses: scripts/install-deps.sh host tpm"
echo "test-tpm.sh: the tpm group, the TPM 2.0 stack of the tests on a simulated TPM, can upgrade systemd and udev"
"$top/scripts/install-deps.sh" host tpm
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DWARNINGS_AS_ERRORS=ON -DENABLE_TPM_TESTS=ON "$@"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -j "$(nproc)" -L tpm --output-on-failure
