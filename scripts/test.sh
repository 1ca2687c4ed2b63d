#!/bin/sh
# Builds everything with warnings as errors and runs the whole test suite.
#   test.sh [BUILD_DIR [CMAKE_OPTION...]]   (default: build)
# The tests on a simulated TPM (label tpm) are part of it when their packages
# install (install-deps.sh tpm); when they do not, the script says so and
# runs the rest. -DENABLE_TPM_TESTS=OFF leaves them and their packages out
# (CI runs them as a step of their own, scripts/test-tpm.sh). BUILD_DIR is
# configured as demo.sh and test-tpm.sh configure it (Debug, warnings as
# errors): the TPM tests only add test programs, so the three share it.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
[ $# -eq 0 ] || shift

case " $* " in
  *" -DENABLE_TPM_TESTS=OFF "*) tpm=OFF ;;
  *) tpm=ON ;;
esac
# Said first: the TPM stack that the tpm group brings can upgrade systemd.
if [ $tpm = ON ]; then
  echo "test.sh: run as root, it installs the Debian packages that it misses: scripts/install-deps.sh host tpm"
  echo "test.sh: the tpm group, the TPM 2.0 stack of the tests on a simulated TPM, can upgrade systemd and udev;" \
    "scripts/test.sh ${build#"$top"/} -DENABLE_TPM_TESTS=OFF leaves it and those tests out"
else
  echo "test.sh: run as root, it installs the Debian packages that it misses: scripts/install-deps.sh host"
fi

"$top/scripts/install-deps.sh" host
tpm_note=
if [ $tpm = ON ] && ! "$top/scripts/install-deps.sh" tpm; then
  tpm_note="test.sh: the TPM tests did NOT run: their packages did not install (install-deps.sh tpm)"
  echo "$tpm_note" >&2
  trap 'echo "$tpm_note" >&2' EXIT
  tpm=OFF
fi
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DWARNINGS_AS_ERRORS=ON -DENABLE_TPM_TESTS=$tpm "$@"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure
