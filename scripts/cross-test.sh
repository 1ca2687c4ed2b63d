#!/bin/sh
# Builds everything for one of the device's architectures with Debian's cross
# compiler and runs the whole test suite under qemu-user: the tests, the
# programs they start and the stand-in libraries are the target's; the shell,
# openssl and cmp that the programs start are the host's.
#   cross-test.sh ARCH [BUILD_DIR]   ARCH: arm64 or armhf (default build dir: build-ARCH)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)

case "${1-}" in
  arm64) triplet=aarch64-linux-gnu ;;
  armhf) triplet=arm-linux-gnueabihf ;;
  *) echo "usage: $0 arm64|armhf [BUILD_DIR]" >&2; exit 2 ;;
esac
arch=$1
build=${2:-$top/build-$arch}

"$top/scripts/install-deps.sh" "cross-$arch"
cmake -S "$top" -B "$build" --toolchain "$top/cmake/toolchains/$triplet.cmake" \
  -DCMAKE_BUILD_TYPE=Debug -DWARNINGS_AS_ERRORS=ON
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure
