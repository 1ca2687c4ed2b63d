#!/bin/sh
# scripts/check-hardening.sh on two small packages built here with the
# build's compiler, a program and a library in each: one with every
# protection, which must pass, and one with each protection turned off, for
# which it must name every missing one, file by file, and fail. Their whole
# output is compared (the instruction found at main, which depends on the
# compiler, left out).
#   hardening_check.sh CXX CHECK_HARDENING SCRATCH
set -eu
cxx=$1 check=$2 scratch=$3

case $("$cxx" -dumpmachine) in
  x86_64-*) arch=amd64 on=-fcf-protection=full off=-fcf-protection=none pad=endbr64 ;;
  aarch64-*) arch=arm64 on=-mbranch-protection=standard off=-mbranch-protection=none pad=paciasp ;;
  arm-*gnueabihf) arch=armhf on='' off='' pad='' ;;
  *) echo "hardening_check.sh: no case for the compiler's target $("$cxx" -dumpmachine)"; exit 1 ;;
esac

rm -rf "$scratch"
mkdir -p "$scratch"
cat >"$scratch/program.cpp" <<'CPP'
#include <cstdio>
int main(int argc, char **argv) {
  char line[32];
  std::snprintf(line, sizeof line, "%d arguments", argc);
  std::printf("%s: %s\n", argv[0], line);
}
CPP
cat >"$scratch/library.cpp" <<'CPP'
#include <cstdio>
extern "C" int probe_format(int value) {
  char text[32];
  const int length = std::snprintf(text, sizeof text, "value %d", value);
  std::fprintf(stderr, "%s\n", text);
  return length;
}
CPP

# package NAME CXXFLAGS PROGRAM_FLAGS LDFLAGS: NAME_1_ARCH.deb with the
# program in usr/bin and the library in usr/lib.
package() {
  root=$scratch/$1
  mkdir -p "$root/DEBIAN" "$root/usr/bin" "$root/usr/lib"
  # shellcheck disable=SC2086 # the flags are words
  "$cxx" -O2 $2 $3 -o "$root/usr/bin/probe" "$scratch/program.cpp" $4
  # shellcheck disable=SC2086
  "$cxx" -O2 $2 -fPIC -shared -o "$root/usr/lib/libprobe.so" "$scratch/library.cpp" $4
  printf 'Package: %s\nVersion: 1\nArchitecture: %s\nMaintainer: Tests <tests@example.invalid>\nDescription: hardening probe\n' \
    "$1" "$arch" >"$root/DEBIAN/control"
  dpkg-deb --root-owner-group --build "$root" "$scratch/${1}_1_$arch.deb" >/dev/null
}
package hardened "-fstack-protector-strong -D_FORTIFY_SOURCE=3 $on" "-fPIE -pie" \
  "-Wl,-z,relro,-z,now,-z,noexecstack"
package unhardened "-fno-stack-protector -U_FORTIFY_SOURCE $off" "-fno-pie -no-pie" \
  "-Wl,-z,norelro,-z,lazy,-z,execstack"

failed=0
# expect NAME STATUS OUTPUT: check-hardening.sh on NAME's package exits with
# STATUS and prints OUTPUT (standard output and error together).
expect() {
  status=0
  sh "$check" "$scratch/${1}_1_$arch.deb" >"$scratch/$1.out" 2>&1 || status=$?
  output=$(sed "s/ starts with '[^']*', not / starts with '…', not /" "$scratch/$1.out")
  if [ "$status" -ne "$2" ] || [ "$output" != "$3" ]; then
    echo "FAIL: $1: exit status $status, expected $2; output:"
    cat "$scratch/$1.out"
    echo "expected:"
    printf '%s\n' "$3"
    failed=1
  else
    echo "ok: $1: exit status $status, output as expected:"
    cat "$scratch/$1.out"
  fi
}

p=hardened_1_$arch.deb
first_main=''
first_export=''
if [ -n "$pad" ]; then
  first_main=", first in main:$pad"
  first_export=", first in probe_format:$pad"
fi
expect hardened 0 "$p: usr/bin/probe: PIE, RELRO, BIND_NOW, NX stack, stack protector, fortified (__printf_chk __snprintf_chk)$first_main
$p: usr/lib/libprobe.so: RELRO, BIND_NOW, NX stack, stack protector, fortified (__fprintf_chk __snprintf_chk)$first_export
$p: 2 ELF files"

p=unhardened_1_$arch.deb
missing_main=''
missing_export=''
count=11
if [ -n "$pad" ]; then
  pads=$pad
  [ "$arch" != arm64 ] || pads="paciasp|bti c"
  missing_main="
check-hardening.sh: $p: usr/bin/probe: main starts with '…', not $pads"
  missing_export="
check-hardening.sh: $p: usr/lib/libprobe.so: probe_format starts with '…', not $pads"
  count=13
fi
expect unhardened 1 "check-hardening.sh: $p: usr/bin/probe: not a position-independent executable (PIE: -fPIE -pie)
check-hardening.sh: $p: usr/bin/probe: no GNU_RELRO segment (-z relro)
check-hardening.sh: $p: usr/bin/probe: no immediate binding (BIND_NOW: -z now)
check-hardening.sh: $p: usr/bin/probe: executable stack (GNU_STACK RWE: -z noexecstack)
check-hardening.sh: $p: usr/bin/probe: no stack protector (__stack_chk_fail not imported: -fstack-protector-strong)
check-hardening.sh: $p: usr/bin/probe: unchecked formatted output (printf imported: -D_FORTIFY_SOURCE)$missing_main
$p: usr/bin/probe: no protection
check-hardening.sh: $p: usr/lib/libprobe.so: no GNU_RELRO segment (-z relro)
check-hardening.sh: $p: usr/lib/libprobe.so: no immediate binding (BIND_NOW: -z now)
check-hardening.sh: $p: usr/lib/libprobe.so: executable stack (GNU_STACK RWE: -z noexecstack)
check-hardening.sh: $p: usr/lib/libprobe.so: no stack protector (__stack_chk_fail not imported: -fstack-protector-strong)
check-hardening.sh: $p: usr/lib/libprobe.so: unchecked formatted output (fprintf imported: -D_FORTIFY_SOURCE)$missing_export
$p: usr/lib/libprobe.so: no protection
$p: 2 ELF files
check-hardening.sh: $count protections missing"
exit $failed
