#!/bin/sh
# The Debian packages as a user gets them: built, installed with apt into a
# minimal Debian root, used there, and checked with lintian. As root.
#
#   test-install.sh [--arch ARCH] [BUILD_DIR]
#
# ARCH: the Debian architecture to build and install for, this machine's by
# default, or one of the device's: arm64, armhf. Those are cross-built
# (cmake/toolchains) into a root of that architecture, whose programs run
# here through qemu-user registered with binfmt_misc (set up when missing:
# scripts/debian-root.sh). BUILD_DIR: build-install, or build-install-ARCH for
# another architecture than this machine's.
#
# Steps, each announced with "== " and timed; the first that fails ends the
# script with "test-install.sh: FAILED at: STEP" on standard error and a
# non-zero status:
#   packages  scripts/build-packages.sh: a Release build (warnings as
#             errors), cpack -G DEB
#   hardening scripts/check-hardening.sh: each program and library of the
#             packages carries the hardening of its CPU
#   root      a minimal Debian root (mmdebstrap --variant=minbase) of this
#             machine's release and ARCH, from the Debian sources that this
#             machine's apt uses, with its Acquire::Check-Valid-Until and
#             Acquire::Check-Date; the tarball is kept in BUILD_DIR
#             (minbase-SUITE-ARCH.tar) and reused by later runs (remove it
#             to make it afresh), and unpacked afresh into BUILD_DIR/root
#   install   apt-get install of both packages in the root: apt resolves
#             their dependencies from the Debian sources; systemd-tmpfiles
#             (systemd-standalone-tmpfiles) is installed first, as a machine
#             with systemd has it, so that the stand-in package's postinst
#             makes the default lock file
#   store     the packaged provision-dev-store.sh makes the default store,
#             /var/lib/vaultcrypt, and /root/work; the installed harness runs
#             there: the certificates match, both signatures verify, the test
#             data comes back decrypted and matches
#   token     the same harness run on a SoftHSM2 token that the packaged
#             provision-dev-token.sh makes from that store (softhsm2 and
#             opensc installed with apt)
#   runner    the default lock file is root's, mode 0644, before any run;
#             freezeBUS runs a command while it holds the lock on it, as root
#             and as nobody, and exits with 0; nobody may not remove it
#   lintian   lintian on both packages: no error and no warning
# The root stays in BUILD_DIR/root after a failure, for a look inside
# (chroot BUILD_DIR/root); a successful run removes it. What the script
# mounts in the root is seen by the script alone and goes away with it.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
host_arch=$(dpkg --print-architecture)
arch=$host_arch
case "${1-}" in
  --arch)
    if [ $# -lt 2 ] || [ $# -gt 3 ]; then
      echo "usage: $0 [--arch ARCH] [BUILD_DIR]" >&2
      exit 2
    fi
    arch=$2
    build=${3-}
    ;;
  *) build=${1-} ;;
esac
if [ "$arch" = "$host_arch" ]; then
  build=${build:-$top/build-install}
  cross=
else
  build=${build:-$top/build-install-$arch}
  case $arch in
    arm64 | armhf) cross=cross-$arch ;;
    *) echo "test-install.sh: no toolchain for the architecture $arch" >&2; exit 2 ;;
  esac
fi
# shellcheck source=scripts/lib.sh
. "$top/scripts/lib.sh"
# shellcheck source=scripts/debian-root.sh
. "$top/scripts/debian-root.sh"
# shellcheck source=scripts/steps.sh
. "$top/scripts/steps.sh"
steps_start test-install.sh
finish() {
  root_unmount || true
  steps_failed "$1"
  if [ "$1" -ne 0 ]; then
    [ ! -d "$root" ] || echo "test-install.sh: the root is left in $root" >&2
  fi
}
root=$build/root
at_exit finish

[ "$(id -u)" -eq 0 ] || fail "must run as root (mmdebstrap, mount, chroot)"
"$top/scripts/install-deps.sh" host install ${cross:+"$cross"}
root_emulation "$arch"
root_private_mounts "$@"

begin packages
"$top/scripts/build-packages.sh" --arch "$arch" "$build"
programs_deb=$(ls "$build/debs"/telematics-tools_*.deb)
standin_deb=$(ls "$build/debs"/telematics-tools-standin_*.deb)
ls -l "$programs_deb" "$standin_deb"

begin hardening
"$top/scripts/check-hardening.sh" "$programs_deb" "$standin_deb"

begin root
tarball=$build/minbase-$(debian_suite)-$arch.tar
root_minbase "$arch" "$tarball"
root_unpack "$tarball" "$root"
root_mount "$root" proc /proc
if root_lists_folders_badly "$arch"; then
  # root's home, where the token's folder goes (and the work folder).
  root_mount "$root" tmpfs /root mode=0700
fi

begin install
mkdir "$root/tmp/debs"
cp "$programs_deb" "$standin_deb" "$root/tmp/debs/"
in_root "$root" apt-get -q -o Dpkg::Use-Pty=0 update
in_root "$root" apt-get -q -y -o Dpkg::Use-Pty=0 install systemd-standalone-tmpfiles
in_root "$root" apt-get -q -y -o Dpkg::Use-Pty=0 install \
  "/tmp/debs/${programs_deb##*/}" "/tmp/debs/${standin_deb##*/}"
for package in telematics-tools telematics-tools-standin openssl; do
  # shellcheck disable=SC2016
  in_root "$root" dpkg-query -W -f '${Package} ${Version} ${Status}\n' "$package" | grep ' install ok installed$' ||
    fail "$package is not installed in the root"
done

# harness_verdicts OUT: the harness's run in the root, its output in OUT,
# judged by its verdict lines: three certificates equal to their files, two
# signatures verified, the test data decrypted and equal to what was
# encrypted.
expected_verdicts='SUCCESS
SUCCESS
SUCCESS
Signature Verified Successfully
Signature Verified Successfully
SUCCESS.  decryptedLen=32
SUCCESS'
harness_verdicts() {
  status=0
  in_root "$root" sh -c "${2-} cd /root/work && exec VaultCryptoProbe_Suite key.der cert.der" >"$1" 2>"$1.err" ||
    status=$?
  verdicts=$(grep -E '^(SUCCESS|Signature Verified)' "$1" || true)
  if [ $status -ne 0 ] || [ "$verdicts" != "$expected_verdicts" ]; then
    cat "$1" "$1.err"
    echo "== the harness's verdicts (exit status $status):"
    printf '%s\n' "$verdicts"
    echo "== expected:"
    printf '%s\n' "$expected_verdicts"
    fail "the installed harness did not pass on the $step"
  fi
  printf '%s\n' "$verdicts"
}

begin store
scripts=/usr/share/telematics-tools-standin
in_root "$root" "$scripts/provision-dev-store.sh" /var/lib/vaultcrypt /root/work
harness_verdicts "$build/harness-store.out"

begin token
in_root "$root" apt-get -q -y -o Dpkg::Use-Pty=0 install --no-install-recommends softhsm2 opensc
in_root "$root" "$scripts/provision-dev-token.sh" /var/lib/vaultcrypt /root/hsm >"$root/root/token.env"
cat "$root/root/token.env"
harness_verdicts "$build/harness-token.out" ". /root/token.env &&"

begin runner
lock=/run/lock/busguard-can.lock
# Made by the postinst, as at every boot: root's, so that no other user can
# remove it while it is locked.
made=$(stat -c '%F %U:%G %a' "$root$lock" 2>&1 || true)
echo "$lock: $made"
[ "$made" = "regular empty file root:root 644" ] || fail "the postinst did not make $lock root's, mode 0644"
note=
if [ "$arch" != "$host_arch" ]; then
  # qemu-user refuses PR_SET_CHILD_SUBREAPER: the runner says so where the
  # command starts and runs it as system(3) would (cross-test.sh runs the
  # runner's tests on an emulated machine, where it adopts them).
  note="freezeBUS: cannot adopt the command's processes: Invalid argument"
  echo "under qemu-user, expected after the command's line: $note"
fi
# runner_run USER COMMAND OUTPUT: freezeBUS as USER in the root must run
# COMMAND with the lock held, print OUTPUT as the command's and exit with 0.
runner_run() {
  status=0
  in_root "$root" runuser -u "$1" -- freezeBUS "$2" >"$build/runner.out" 2>&1 || status=$?
  cat "$build/runner.out"
  expected=$(printf 'FreezeBUS\nfreezeBUS() returned SUCCESS\n\tExecuting : %s\n%s%s\nUnfreezeBUS\nunfreezeBUS() returned SUCCESS' \
    "$2" "${note:+$note
}" "$3")
  [ $status -eq 0 ] || fail "freezeBUS as $1 exited with $status"
  [ "$(cat "$build/runner.out")" = "$expected" ] || fail "freezeBUS as $1 did not say what it should: $(sh_quote "$expected")"
}
runner_run root "flock -n $lock true || echo lock held" "lock held"
# shellcheck disable=SC2016
runner_run nobody 'echo "ran as $(id -un)"' "ran as nobody"
if in_root "$root" runuser -u nobody -- rm -f "$lock" 2>/dev/null; then
  fail "nobody could remove $lock"
fi

begin lintian
lintian --fail-on error,warning "$programs_deb" "$standin_deb"

begin end
root_unmount || fail "the root's mounts stay"
root_remove "$root"
echo "test-install.sh: all steps passed in $(($(date +%s) - started)) s"
