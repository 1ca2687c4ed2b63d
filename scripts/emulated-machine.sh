#!/bin/sh
# Runs a shell script on an emulated arm64 machine (qemu-system-aarch64 -M
# virt -cpu cortex-a57) with Debian's kernel and a TPM 2.0, for what
# qemu-user cannot give (a child subreaper, say) and for the TPM as a device
# reaches it. As root.
#
#   emulated-machine.sh ROOT_TARBALL INIT SCRIPT [PATH...]
#
# ROOT_TARBALL  a Debian root (tar) that the machine runs as its initramfs:
#               arm64, or armhf, whose programs the arm64 kernel runs as a
#               32-bit ARM CPU would (AArch32); its gzip'd cpio (newc) is kept
#               in build-machine/ and remade when the tarball is newer. Its
#               /etc/passwd and /etc/group must know the TPM's users (tss,
#               made by Debian's tpm-udev package)
# INIT          the machine's first process: a static program of the root's
#               architecture (tests/machine/machine_init.cpp)
# SCRIPT        the script that the machine runs with the root's /bin/sh, as
#               root, in /root, its output on the console
# PATH...       files and folders of this machine put into the initramfs at
#               their own paths (the build's programs, the test data), folders
#               without their CMakeFiles
#
# The kernel is the one of Debian's linux-image-cloud-arm64 package, fetched
# into build-machine/ the first time and reused with the two modules of its
# TPM driver from the same package (scripts/machine-kernel.sh).
#
# The TPM is swtpm (from this machine's packages), its state in this run's
# folder, which the emulator connects to as a TIS device (-tpmdev emulator,
# -device tpm-tis-device). The machine's first process loads the two
# modules and waits for /dev/tpm0 and /dev/tpmrm0, which it gives the owner,
# group and mode of Debian's tpm-udev rule (tss, tss, 0660 for /dev/tpmrm0),
# before the script starts. swtpm is ended by its PID when the run ends,
# however it ends. A machine without swtpm, or an emulator without the TPM
# device, fails the run with one line: it never runs without its TPM.
#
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

# The TPM's two parts: the simulator here, its device in the emulator.
command -v swtpm >/dev/null 2>&1 ||
  fail "no TPM for the machine: swtpm is missing (package swtpm; install-deps.sh machine)"
if ! qemu-system-aarch64 -device help 2>/dev/null | grep -q '"tpm-tis-device"' ||
  ! qemu-system-aarch64 -tpmdev help 2>&1 | grep -qw emulator; then
  fail "no TPM for the machine: this qemu-system-aarch64 has no tpm-tis-device with the emulator backend"
fi

cache=$top/build-machine
mkdir -p "$cache"
work=$(mktemp -d "$cache/run.XXXXXX")
# True while PID is swtpm (a zombie no longer runs).
swtpm_runs() {
  [ "$(cat "/proc/$1/comm" 2>/dev/null)" = swtpm ] &&
    [ "$(sed 's/^.*) \(.\).*$/\1/' "/proc/$1/stat" 2>/dev/null)" != Z ]
}
# shellcheck disable=SC2317 # called by at_exit
tidy() {
  pid=$(cat "$work/swtpm.pid" 2>/dev/null || true)
  case $pid in
    '' | *[!0-9]*) ;;
    *)
      if swtpm_runs "$pid"; then
        kill -TERM "$pid" 2>/dev/null || true
        tries=0
        while swtpm_runs "$pid" && [ "$tries" -lt 50 ]; do
          sleep 0.1
          tries=$((tries + 1))
        done
        ! swtpm_runs "$pid" || kill -KILL "$pid" 2>/dev/null || true
      fi
      ;;
  esac
  rm -rf --one-file-system "$work"
}
at_exit tidy

kernel=$(machine_kernel "$cache" "$work")
version=${kernel##*/vmlinuz-}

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
mkdir -p "$run/machine/modules"
cp "$init" "$run/init"
cp "$script" "$run/machine/run"
# The TPM's driver, and its nodes as Debian's tpm-udev rule
# (60-tpm-udev.rules) has them: /dev/tpm0 for the user tss alone, the
# resource manager /dev/tpmrm0 for the group tss too.
for module in $MACHINE_TPM_MODULES; do
  cp "$cache/modules-$version/$module.ko" "$run/machine/modules/"
  echo "/machine/modules/$module.ko" >>"$run/machine/load-modules"
done
printf '%s\n' "/dev/tpm0 tss root 0660" "/dev/tpmrm0 tss tss 0660" >"$run/machine/devices"
for path in "$@"; do
  [ -e "$path" ] || fail "no $path to put on the machine"
  path=$(realpath -s "$path")
  mkdir -p "$run$(dirname "$path")"
  # The folders on the way keep the owner and mode that they have here: the
  # archive's entry for a folder replaces the root's, and a checkout in /tmp
  # would otherwise leave the machine a /tmp without its sticky bit.
  folder=$(dirname "$path")
  while [ "$folder" != / ]; do
    chown --reference="$folder" "$run$folder" && chmod --reference="$folder" "$run$folder" ||
      fail "cannot give $run$folder the owner and mode of $folder"
    folder=$(dirname "$folder")
  done
  if [ -d "$path" ]; then
    (cd "$(dirname "$path")" && find "${path##*/}" -name CMakeFiles -prune -o -print0 |
      cpio --null -pdm --quiet "$run$(dirname "$path")")
  else
    cp -p "$path" "$run$path"
  fi
done
(cd "$run" && find . -print0 | cpio --null -o -H newc --quiet | gzip -1) >"$work/run.cpio.gz"
cat "$rootcpio" "$work/run.cpio.gz" >"$work/initramfs"

# The TPM: swtpm on a socket in this run's folder, ending on its own too when
# the emulator hangs up (--terminate). The kernel starts the TPM up (and says
# on the console that its first self test met a TPM not yet started), as on
# a device whose firmware leaves that to it. Both read "," in a path as the
# end of an option's value.
tpm_socket=$work/swtpm.sock
case $work in
  *,*) fail "the machine's TPM cannot work in a folder whose path holds a comma: $work" ;;
esac
[ ${#tpm_socket} -le 107 ] || fail "the TPM's socket path is too long for a socket (at most 107 bytes): $tpm_socket"
mkdir "$work/tpm-state"
swtpm socket --tpm2 --tpmstate "dir=$work/tpm-state" --ctrl "type=unixio,path=$tpm_socket" --terminate \
  --log "file=$work/swtpm.log" </dev/null >>"$work/swtpm.log" 2>&1 &
echo $! >"$work/swtpm.pid"
tries=0
until [ -S "$tpm_socket" ]; do
  if ! swtpm_runs "$(cat "$work/swtpm.pid")" || [ $tries -ge 100 ]; then
    fail "swtpm did not make its socket $tpm_socket: $(cat "$work/swtpm.log")"
  fi
  sleep 0.1
  tries=$((tries + 1))
done

deadline=${MACHINE_DEADLINE:-1800}
echo "booting $kernel with a TPM (swtpm, PID $(cat "$work/swtpm.pid")): $(du -m "$work/initramfs" | cut -f1) MiB initramfs, deadline $deadline s" >&2
{
  status=0
  timeout -k 10 "$deadline" qemu-system-aarch64 -M virt -cpu cortex-a57 -smp "${MACHINE_CPUS:-2}" \
    -m "${MACHINE_MEMORY:-2048}" -nographic -no-reboot -nic none \
    -chardev "socket,id=tpm,path=$tpm_socket" -tpmdev emulator,id=tpm,chardev=tpm \
    -device tpm-tis-device,tpmdev=tpm \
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
