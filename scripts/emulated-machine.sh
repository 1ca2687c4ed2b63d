#!/bin/sh
# Runs a shell script on an emulated arm64 machine (qemu-system-aarch64 -M
# virt -cpu cortex-a57) with Debian's kernel, for what qemu-user cannot give
# (a child subreaper, say). As root.
#
#   emulated-machine.sh ROOT_TARBALL INIT SCRIPT [PATH...]
#
# ROOT_TARBALL  a Debian root (tar) that the machine runs as its initramfs:
#               arm64, or armhf, whose programs the arm64 kernel runs as a
#               32-bit ARM CPU would (AArch32); its gzip'd cpio (newc) is kept
#               in build-machine/ and remade when the tarball is newer
# INIT          the machine's first process: a static program of the root's
#               architecture (tests/machine/machine_init.cpp)
# SCRIPT        the script that the machine runs with the root's /bin/sh, as
#               root, in /root, its output on the console
# PATH...       files and folders of this machine put into the initramfs at
#               their own paths (the build's programs, the test data), folders
#               without their CMakeFiles
#
# The kernel is the one of Debian's linux-image-cloud-arm64 package, fetched
# into build-machine/ the first time and reused (scripts/machine-kernel.sh).
# The console is printed as it comes. Exits with the script's status, or with
# 1 and one line on standard error when the machine did not get there: not
# within MACHINE_DEADLINE seconds (default 1800), or it stopped on its own.
# MACHINE_CPUS (default 2) and MACHINE_MEMORY (MiB, default 2048) size it.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$top/scripts/lib.sh"
# shellcheck source=scripts/machine-kernel.sh
. "$top/scripts/machine-kernel.sh"

fail() {
  echo "emulated-machine.sh: $*" >&2
  exit 1
}
if [ $# -lt 3 ]; then
  echo "usage: $0 ROOT_TARBALL INIT SCRIPT [PATH...]" >&2
  exit 2
fi
tarball=$1
init=$2
script=$3
shift 3
[ -s "$tarball" ] || fail "no root at $tarball"
[ "$(id -u)" -eq 0 ] || fail "must run as root (the root's files keep their owners in the initramfs)"
"$top/scripts/install-deps.sh" machine >&2 || fail "the machine's packages did not install (install-deps.sh machine)"

cache=$top/build-machine
mkdir -p "$cache"
work=$(mktemp -d "$cache/run.XXXXXX")
# shellcheck disable=SC2317 # called by at_exit
tidy() {
  rm -rf --one-file-system "$work"
}
at_exit tidy

kernel=$(machine_kernel "$cache" "$work")

# The root's initramfs, without what nothing reads there (documentation,
# translations, apt's lists).
name=${tarball##*/}
rootcpio=$cache/${name%.tar}.cpio.gz
if [ ! -s "$rootcpio" ] || [ -n "$(find "$tarball" -newer "$rootcpio")" ]; then
  echo "packing $tarball as the initramfs $rootcpio" >&2
  mkdir "$work/root"
  tar -C "$work/root" -xf "$tarball" --exclude=./usr/share/doc --exclude=./usr/share/man \
    --exclude=./usr/share/locale --exclude=./usr/share/info --exclude='./var/lib/apt/lists/*' \
    --exclude='./var/cache/apt/*'
  (cd "$work/root" && find . -print0 | cpio --null -o -H newc --quiet | gzip -1) >"$rootcpio.part"
  mv "$rootcpio.part" "$rootcpio"
  rm -rf --one-file-system "$work/root"
fi

# This run's part: the first process, the script and the given files, in an
# archive of its own after the root's (the kernel unpacks both, the later
# over the earlier).
run=$work/run
mkdir -p "$run/machine"
cp "$init" "$run/init"
cp "$script" "$run/machine/run"
for path in "$@"; do
  [ -e "$path" ] || fail "no $path to put on the machine"
  path=$(realpath -s "$path")
  mkdir -p "$run$(dirname "$path")"
  if [ -d "$path" ]; then
    (cd "$(dirname "$path")" && find "${path##*/}" -name CMakeFiles -prune -o -print0 |
      cpio --null -pdm --quiet "$run$(dirname "$path")")
  else
    cp -p "$path" "$run$path"
  fi
done
(cd "$run" && find . -print0 | cpio --null -o -H newc --quiet | gzip -1) >"$work/run.cpio.gz"
cat "$rootcpio" "$work/run.cpio.gz" >"$work/initramfs"

deadline=${MACHINE_DEADLINE:-1800}
echo "booting $kernel: $(du -m "$work/initramfs" | cut -f1) MiB initramfs, deadline $deadline s" >&2
{
  status=0
  timeout -k 10 "$deadline" qemu-system-aarch64 -M virt -cpu cortex-a57 -smp "${MACHINE_CPUS:-2}" \
    -m "${MACHINE_MEMORY:-2048}" -nographic -no-reboot -nic none \
    -kernel "$kernel" -initrd "$work/initramfs" -append "console=ttyAMA0 panic=-1 quiet" \
    </dev/null || status=$?
  echo "$status" >"$work/emulator-status"
} | tr -d '\r' | tee "$work/console"
ended=$(sed -n 's/^machine: \/machine\/run ended with status \([0-9]*\)$/\1/p' "$work/console" | tail -n 1)
if [ -z "$ended" ]; then
  status=$(cat "$work/emulator-status")
  case $status in
    124 | 137) fail "the machine did not finish within $deadline s (MACHINE_DEADLINE)" ;;
    *) fail "the machine stopped before the script ended (the emulator's status $status)" ;;
  esac
fi
exit "$ended"
