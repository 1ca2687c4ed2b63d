#!/bin/sh
# Reads every ELF file in Debian packages and checks, in the file itself,
# the hardening that the build gives it (cmake/Hardening.cmake): flags that
# never reached the compiler or the linker look the same in a build log.
#
#   check-hardening.sh [--no-fortify] DEB...
#
# --no-fortify: the files were built without _FORTIFY_SOURCE on purpose (a
# configuration that does not optimise, a sanitizer build).
#
# A file's kind is its place: programs in bin/ or sbin/ folders, shared
# libraries anywhere else. Each file must show:
#   RELRO            a GNU_RELRO segment (-z relro)
#   BIND_NOW         BIND_NOW in DT_FLAGS or NOW in DT_FLAGS_1 (-z now): with
#                    RELRO, every relocated pointer read-only once loaded
#   NX stack         a GNU_STACK segment without execute permission
#                    (-z noexecstack)
#   PIE              programs: DT_FLAGS_1 PIE (-fPIE -pie)
#   stack protector  __stack_chk_fail imported (-fstack-protector-strong).
#                    It guards each function with a local array or a local
#                    whose address is taken; every file we ship has such
#                    functions (I/O buffers, C++ objects on the stack).
#   fortify          no unchecked formatted output: with _FORTIFY_SOURCE=2
#                    or 3, glibc calls __printf_chk, __fprintf_chk,
#                    __vsnprintf_chk ... for printf, fprintf, vsnprintf
#                    whatever their arguments, so a file that imports one of
#                    those unchecked was built without it. snprintf is not
#                    judged: GCC turns a checked snprintf whose format is
#                    plain text or "%s" back into snprintf. The checked
#                    memory, string and read functions (__memcpy_chk,
#                    __read_chk) appear only where the compiler knows a
#                    buffer's size and cannot prove the call safe, so their
#                    absence proves nothing either way; a file that formats
#                    nothing through the C library (the key-store library)
#                    gives nothing to judge, and the line says so.
#   amd64            endbr64 (-fcf-protection) first in each function that
#                    is reached through a pointer: a library's exported
#                    functions, a program's main (found where the C
#                    runtime's _start passes it on)
#   arm64            paciasp (return address signed; also a BTI landing pad)
#                    or bti c (-mbranch-protection=standard) first in the
#                    same functions
#   armhf            nothing more: 32-bit ARM has neither
# -D_GLIBCXX_ASSERTIONS and -fstack-clash-protection leave no mark that a
# file shows whatever its code, and are not checked. Nor is the x86 GNU
# property note of IBT and shadow-stack support, or arm64's of BTI: the
# linker writes it only when every object is marked, and Debian 12's C
# runtime start files are not (glibc's Scrt1.o, crti.o, crtn.o; on arm64
# GCC's crtbeginS.o and crtendS.o too).
#
# Prints one line per ELF file with what it shows; each missing protection is
# one line on standard error, "check-hardening.sh: PACKAGE: FILE: what is
# missing", and the status is then 1. Needs dpkg-deb, readelf and, for amd64
# and arm64, the objdump of that architecture (x86_64-linux-gnu-objdump,
# aarch64-linux-gnu-objdump: binutils, or the cross binutils).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$top/scripts/lib.sh"

fortify=true
if [ "${1-}" = --no-fortify ]; then
  fortify=false
  shift
fi
if [ $# -eq 0 ]; then
  echo "usage: $0 [--no-fortify] DEB..." >&2
  exit 2
fi

scratch=$(mktemp -d)
remove_scratch() { rm -rf "$scratch"; }
at_exit remove_scratch

missing=0
# lacks TEXT: the file under check misses a protection.
lacks() {
  echo "check-hardening.sh: $package: $name: $*" >&2
  missing=$((missing + 1))
}

# first_instruction ADDRESS: the mnemonic and operands of the instruction at
# ADDRESS of the file under check, empty when there is none.
first_instruction() {
  "$objdump" -d --start-address="$1" --stop-address=$(($1 + 4)) "$file" 2>/dev/null |
    awk -F '\t' '/^ *[0-9a-f]+:\t/ { line = $3 " " $4; gsub(/[ \t]+/, " ", line); sub(/ +$/, "", line); print line; exit }'
}

# relocated_pointer ADDRESS: the value that a relative relocation writes at
# ADDRESS (a GOT slot), empty when none does.
relocated_pointer() {
  # ADDRESS as main_address prints it (0x, lower-case hex, no leading
  # zeros); readelf prints the offsets with leading zeros, taken off here.
  readelf -rW "$file" | awk -v at="$1" '
    $3 ~ /_RELATIVE$/ { offset = $1; sub(/^0+/, "", offset); if ("0x" offset == at) { print "0x" $NF; exit } }'
}

# main_address: where the program's main starts, as the C runtime's _start
# hands it to __libc_start_main: x86-64 lea/mov into %rdi, directly or from a
# GOT slot; arm64 x0 from adrp with add or ldr (a GOT slot), or mov/movk.
# Empty when _start does none of these.
main_address() {
  entry=$(readelf -hW "$file" | awk '/Entry point address:/ { print $NF }')
  "$objdump" -d --start-address="$entry" --stop-address=$((entry + 96)) "$file" 2>/dev/null |
    awk -F '\t' -v arch="$arch" '
      # num("0x1f", "#4080", "22c0"): hexadecimal with 0x or where no # says
      # decimal (the hex of objdump'"'"'s comments and adrp pages).
      function num(s,   i, n, c, base) {
        s = tolower(s); gsub(/[ ,\]]/, "", s); base = 16
        if (s ~ /^#/) { sub(/^#/, "", s); base = s ~ /^0x/ ? 16 : 10 }
        sub(/^0x/, "", s); n = 0
        for (i = 1; i <= length(s); i++) {
          c = index("0123456789abcdef", substr(s, i, 1))
          if (c == 0 || c > base) break
          n = n * base + c - 1
        }
        return n
      }
      !/^ *[0-9a-f]+:\t/ { next }
      {
        # x86 separates mnemonic and operands with spaces, arm64 with a tab
        line = $3 " " $4; sub(/^ +/, "", line); op = line; sub(/[ \t].*/, "", op)
        args = substr(line, length(op) + 1); sub(/^[ \t]+/, "", args); target = ""
        if (match(args, /# [0-9a-f]+ </)) { target = substr(args, RSTART + 2, RLENGTH - 4) }
        split(args, word, /[ ,$\[\]]+/)
      }
      arch == "amd64" && op ~ /^(call|jmp)/ { exit }
      arch == "amd64" && op ~ /^lea/ && args ~ /\(%rip\),%rdi/ { printf "0x%x\n", num(target); exit }
      arch == "amd64" && op ~ /^mov/ && args ~ /\(%rip\),%rdi/ { printf "got 0x%x\n", num(target); exit }
      arch == "amd64" && op ~ /^mov/ && args ~ /^\$0x[0-9a-f]+,%rdi/ { printf "0x%x\n", num(word[2]); exit }
      arch == "arm64" && op == "bl" { exit }
      arch == "arm64" && op == "adrp" && word[1] == "x0" { page = num(word[2]) }
      arch == "arm64" && op == "add" && word[1] == "x0" && word[2] == "x0" { printf "0x%x\n", page + num(word[3]); exit }
      arch == "arm64" && op == "ldr" && word[1] == "x0" && word[2] == "x0" { printf "got 0x%x\n", page + num(word[3]); exit }
      arch == "arm64" && op == "mov" && word[1] == "x0" && word[2] ~ /^#/ { value = num(word[2]) }
      arch == "arm64" && op == "movk" && word[1] == "x0" { value += num(word[2]) * 2 ^ (word[3] == "lsl" ? num(word[4]) : 0) }
      END { if (value) printf "0x%x\n", value }' | {
      read -r first second || true
      if [ "$first" = got ]; then
        relocated_pointer "$second"
      else
        echo "${first-}"
      fi
    }
}

# entry_points: "NAME ADDRESS" of each function of the file under check
# that is reached through a pointer: a program's main, a library's exports.
entry_points() {
  if [ "$kind" = program ]; then
    echo "main $(main_address)"
  else
    readelf --dyn-syms -W "$file" |
      awk '$4 == "FUNC" && ($5 == "GLOBAL" || $5 == "WEAK") && $7 != "UND" { sub(/@.*/, "", $8); print $8, "0x" $2 }'
  fi
}

check_file() {
  header=$(readelf -hW "$file")
  dynamic=$(readelf -dW "$file")
  segments=$(readelf -lW "$file")
  imports=$(readelf --dyn-syms -W "$file" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
  shows=

  if [ "$kind" = program ]; then
    if echo "$header" | grep -q 'Type:[[:space:]]*DYN' &&
      echo "$dynamic" | grep -q '(FLAGS_1).*[[:space:]]PIE'; then
      shows="$shows, PIE"
    else
      lacks "not a position-independent executable (PIE: -fPIE -pie)"
    fi
  fi
  if echo "$segments" | grep -q '^[[:space:]]*GNU_RELRO[[:space:]]'; then
    shows="$shows, RELRO"
  else
    lacks "no GNU_RELRO segment (-z relro)"
  fi
  if echo "$dynamic" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*[[:space:]]NOW'; then
    shows="$shows, BIND_NOW"
  else
    lacks "no immediate binding (BIND_NOW: -z now)"
  fi
  stack=$(echo "$segments" | awk '$1 == "GNU_STACK" { f = ""; for (i = 7; i < NF; i++) f = f $i; print f }')
  case $stack in
    "") lacks "no GNU_STACK segment: the stack is executable (-z noexecstack)" ;;
    *E*) lacks "executable stack (GNU_STACK $stack: -z noexecstack)" ;;
    *) shows="$shows, NX stack" ;;
  esac
  if echo "$imports" | grep -qx '__stack_chk_fail'; then
    shows="$shows, stack protector"
  else
    lacks "no stack protector (__stack_chk_fail not imported: -fstack-protector-strong)"
  fi
  if $fortify; then
    unchecked=$(echo "$imports" | grep -Ex 'v?f?printf|v?dprintf|v?sprintf|vsnprintf|v?asprintf' | sort | tr '\n' ' ')
    checked=$(echo "$imports" | grep -E '^__.*_chk$' | grep -vx '__stack_chk_fail' | sort | tr '\n' ' ')
    if [ -n "$unchecked" ]; then
      lacks "unchecked formatted output (${unchecked% } imported: -D_FORTIFY_SOURCE)"
    elif [ -n "$checked" ]; then
      shows="$shows, fortified (${checked% })"
    else
      shows="$shows, fortify: no formatted output to judge"
    fi
  fi

  case $arch in
    amd64) pads="endbr64" ;;
    arm64) pads="paciasp|bti c" ;;
    *) pads= ;;
  esac
  if [ -n "$pads" ]; then
    found=
    points=$(entry_points)
    [ -n "$points" ] || lacks "no exported function to look for $pads at"
    while read -r function address; do
      [ -n "$function" ] || continue
      if [ -z "$address" ]; then
        lacks "cannot find $function in _start, so cannot look for $pads there"
        continue
      fi
      instruction=$(first_instruction "$address")
      if echo "$instruction" | grep -Eqx "$pads"; then
        found="$found $function:$instruction"
      else
        lacks "$function starts with '$instruction', not $pads"
      fi
    done <<EOF
$points
EOF
    [ -z "$found" ] || shows="$shows, first in${found}"
  fi
  [ -n "$shows" ] || shows=", no protection"
  echo "$package: $name: ${shows#, }"
}

for deb in "$@"; do
  package=${deb##*/}
  arch=$(dpkg-deb -f "$deb" Architecture)
  case $arch in
    amd64) objdump=x86_64-linux-gnu-objdump ;;
    arm64) objdump=aarch64-linux-gnu-objdump ;;
    *) objdump= ;;
  esac
  if [ -n "$objdump" ] && ! command -v "$objdump" >/dev/null; then
    echo "check-hardening.sh: $objdump is missing (binutils of $arch)" >&2
    exit 2
  fi
  root=$scratch/${package%.deb}
  dpkg-deb -x "$deb" "$root"
  files=$(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
  elf=0
  while IFS= read -r name; do
    file=$root/$name
    [ "$(od -An -tx1 -N4 "$file" | tr -d ' \n')" = 7f454c46 ] || continue
    elf=$((elf + 1))
    case /$name in
      */bin/* | */sbin/*) kind=program ;;
      *) kind=library ;;
    esac
    check_file
  done <<EOF
$files
EOF
  echo "$package: $elf ELF files"
done
if [ $missing -gt 0 ]; then
  echo "check-hardening.sh: $missing protections missing" >&2
  exit 1
fi
