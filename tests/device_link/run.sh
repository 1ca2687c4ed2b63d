#!/bin/sh
# Links a program against "device" platform libraries, one without a SONAME
# and one with, through the build's platform-library option, and checks what
# the program records for each: lib<name>.so or the SONAME, never a path of
# the build machine.
#   run.sh CXX READELF CMAKE SCRATCH PROJECT_CMAKE_DIR [TOOLCHAIN_FILE]
set -eu
cxx=$1 readelf=$2 cmake=$3 scratch=$4 cmake_dir=$5 toolchain=${6-}
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$scratch"
mkdir -p "$scratch/plain" "$scratch/versioned"
printf 'extern "C" int vaultcrypt_probe() { return 0; }\n' >"$scratch/vaultcrypt.cpp"
printf 'int busguard_probe() { return 0; }\n' >"$scratch/busguard.cpp"
"$cxx" -shared -fPIC -o "$scratch/plain/libvaultcrypt.so" "$scratch/vaultcrypt.cpp"
"$cxx" -shared -fPIC -o "$scratch/plain/libbusguard.so" "$scratch/busguard.cpp"
"$cxx" -shared -fPIC -Wl,-soname,libvaultcrypt.so.1 -o "$scratch/versioned/libvaultcrypt.so.1.0" \
  "$scratch/vaultcrypt.cpp"
# A stray library of the bare name beside the versioned one must not be
# picked up in its place.
cp "$scratch/plain/libvaultcrypt.so" "$scratch/versioned/libvaultcrypt.so"

failed=0
# check VAULTCRYPT_LIBRARY BUSGUARD_LIBRARY EXPECTED_NEEDED...
check() {
  build=$scratch/build-$(basename "$1")
  vaultcrypt=$1 busguard=$2
  shift 2
  "$cmake" -S "$here/project" -B "$build" ${toolchain:+--toolchain "$toolchain"} \
    -DCMAKE_CXX_COMPILER="$cxx" -DPROJECT_CMAKE_DIR="$cmake_dir" \
    -DVAULTCRYPT_LIBRARY="$vaultcrypt" -DBUSGUARD_LIBRARY="$busguard" >"$build.log" 2>&1 &&
    "$cmake" --build "$build" >>"$build.log" 2>&1 || { cat "$build.log"; exit 1; }
  needed=$("$readelf" -d "$build/device_link_probe" |
    sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -E 'vaultcrypt|busguard' | tr '\n' ' ')
  if [ "$needed" != "$* " ]; then
    echo "FAIL: $vaultcrypt, $busguard: NEEDED '$needed', expected '$* '"
    failed=1
  else
    echo "ok: $vaultcrypt, $busguard: NEEDED $needed"
  fi
}

check "$scratch/plain/libvaultcrypt.so" "$scratch/plain/libbusguard.so" libvaultcrypt.so libbusguard.so
check "$scratch/versioned/libvaultcrypt.so.1.0" "$scratch/plain/libbusguard.so" libvaultcrypt.so.1 libbusguard.so
exit $failed
