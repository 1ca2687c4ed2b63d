#!/bin/sh
# Builds the programs and the stand-in libraries as Release for each
# architecture, installs them stripped (as the packages carry them) and
# prints their sizes in bytes: the table in docs/device.md.
#   release-sizes.sh [ARCH...]   ARCH: host, arm64, armhf (default: all three)
# Extra CMake settings go in CMAKE_ARGS, e.g.
#   CMAKE_ARGS=-DDEVICE_MAX_PAGE_SIZE_4K=ON release-sizes.sh arm64
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || set -- host arm64 armhf

for arch in "$@"; do
  case "$arch" in
    host) toolchain= ; deps=host ;;
    arm64) toolchain=$top/cmake/toolchains/aarch64-linux-gnu.cmake; deps=cross-arm64 ;;
    armhf) toolchain=$top/cmake/toolchains/arm-linux-gnueabihf.cmake; deps=cross-armhf ;;
    *) echo "usage: $0 [host|arm64|armhf]..." >&2; exit 2 ;;
  esac
  "$top/scripts/install-deps.sh" "$deps" >&2
  build=$top/build-release-$arch
  # shellcheck disable=SC2086
  cmake -S "$top" -B "$build" ${toolchain:+--toolchain "$toolchain"} \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DWARNINGS_AS_ERRORS=ON ${CMAKE_ARGS-} >&2
  cmake --build "$build" -j "$(nproc)" >&2
  rm -rf "$build/staging"
  cmake --install "$build" --prefix "$build/staging" --strip >/dev/null
  for file in bin/VaultCryptoProbe_Suite bin/freezeBUS lib/libvaultcrypt.so lib/libbusguard.so; do
    printf '%s\t%s\t%s\n' "$arch" "$file" "$(stat -c %s "$build/staging/$file")"
  done
done
