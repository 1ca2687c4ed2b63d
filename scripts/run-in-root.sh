#!/bin/sh
# Runs a program inside a Debian root of the device's architecture, in the
# current directory and with the current environment: CTest's emulator in a
# cross build made with CROSS_TARGET_ROOT (cmake/toolchains). The kernel
# hands every program of that architecture to qemu-user (binfmt_misc), so the
# program and whatever it starts (shell, openssl, cmp, SoftHSM2) are the
# root's. As root, inside the set-up that scripts/cross-test.sh makes: /proc
# mounted in the root, the source and build trees seen there at their own
# paths.
#   run-in-root.sh ROOT PROGRAM [ARGUMENT...]
set -eu
if [ $# -lt 2 ]; then
  echo "usage: $0 ROOT PROGRAM [ARGUMENT...]" >&2
  exit 2
fi
root=$1
shift
if ! mountpoint -q "$root/proc" || [ ! -d "$root$PWD" ]; then
  echo "run-in-root.sh: $root is not set up for the tests (no /proc, or $PWD not seen in it): run them with scripts/test-arm64.sh or scripts/test-armhf.sh" >&2
  exit 1
fi
# The tests allow for what qemu-user does differently from a kernel.
TESTSUPPORT_QEMU_USER=1
export TESTSUPPORT_QEMU_USER
# shellcheck disable=SC2016 # the root's shell expands them
exec chroot "$root" /bin/sh -c 'cd "$1" || exit 127; shift; exec "$@"' sh "$PWD" "$@"
