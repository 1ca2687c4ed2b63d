#!/bin/sh
# The Debian packages of this source tree as they are shipped, for this
# machine or one of the device's CPUs: a Release build (warnings as errors)
# and cpack -G DEB. The same commit gives the same bytes whatever the build
# folder and whenever it is built, on the same Debian release with the
# packages of install-deps.sh (docs/device.md, "Verifying a package").
#
#   build-packages.sh [--arch ARCH] [BUILD_DIR]
#
# ARCH: the Debian architecture to build for, this machine's by default, or
# one of the device's, arm64 or armhf (cross-built, cmake/toolchains).
# BUILD_DIR: build-packages, or build-packages-ARCH for another architecture
# than this machine's. The packages land in BUILD_DIR/debs, made afresh; the
# script prints where their time comes from (cmake/PackageDate.cmake) and
# their SHA-256 sums.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
host_arch=$(dpkg --print-architecture)
arch=$host_arch
if [ "${1-}" = --arch ]; then
  [ $# -ge 2 ] || { echo "usage: $0 [--arch ARCH] [BUILD_DIR]" >&2; exit 2; }
  arch=$2
  shift 2
fi
[ $# -le 1 ] || { echo "usage: $0 [--arch ARCH] [BUILD_DIR]" >&2; exit 2; }
if [ "$arch" = "$host_arch" ]; then
  build=${1:-$top/build-packages}
  toolchain=
  deps=host
else
  build=${1:-$top/build-packages-$arch}
  case $arch in
    arm64) toolchain=$top/cmake/toolchains/aarch64-linux-gnu.cmake ;;
    armhf) toolchain=$top/cmake/toolchains/arm-linux-gnueabihf.cmake ;;
    *) echo "build-packages.sh: no toolchain for the architecture $arch" >&2; exit 2 ;;
  esac
  deps=cross-$arch
fi

# run LOG COMMAND...: COMMAND's output goes to LOG, shown only if it fails.
run() {
  log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; echo "build-packages.sh: failed: $*" >&2; exit 1; }
}

# The modes of the folders in the packages and of the archives' members are
# those of the files that the build and cpack make: umask 022, whatever the
# caller's, as dpkg-buildpackage sets it.
umask 022
"$top/scripts/install-deps.sh" "$deps"
mkdir -p "$build"
run "$build/configure.log" cmake -S "$top" -B "$build" ${toolchain:+--toolchain "$toolchain"} \
  -DCMAKE_BUILD_TYPE=Release -DWARNINGS_AS_ERRORS=ON -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF
# What the compiler lacks of the hardening (cmake/Hardening.cmake).
grep '^-- Hardening:' "$build/configure.log" || true
run "$build/build.log" cmake --build "$build" -j "$(nproc)"
rm -rf "$build/debs"
run "$build/cpack.log" cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build/debs"
grep '^-- Packages dated' "$build/cpack.log" | sort -u
rm -rf "$build/debs/_CPack_Packages"
(cd "$build/debs" && sha256sum ./*.deb | sed 's| \./| |')
