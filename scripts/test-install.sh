#!/bin/sh
# The Debian packages as a user gets them: built, installed with apt into a
# minimal Debian root, used there, and checked with lintian. As root.
#
#   test-install.sh [BUILD_DIR]   (default: build-install)
#
# Steps, each announced with "== " and timed; the first that fails ends the
# script with "test-install.sh: FAILED at: STEP" on standard error and a
# non-zero status:
#   packages  a Release build (warnings as errors), cpack -G DEB
#   root      a minimal Debian root (mmdebstrap --variant=minbase) of this
#             machine's release and architecture, from the Debian sources
#             that this machine's apt uses, with its Acquire::Check-Valid-Until
#             and Acquire::Check-Date; the tarball is kept in BUILD_DIR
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
# (chroot BUILD_DIR/root); a successful run removes it.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-install}
# shellcheck source=scripts/lib.sh
. "$top/scripts/lib.sh"

started=$(date +%s)
step=preparation
step_started=$started
finish() {
  if mountpoint -q "$root/proc" 2>/dev/null; then
    umount "$root/proc" || true
  fi
  if [ "$1" -ne 0 ]; then
    echo "test-install.sh: FAILED at: $step (status $1)" >&2
    [ ! -d "$root" ] || echo "test-install.sh: the root is left in $root" >&2
  fi
}
fail() {
  echo "test-install.sh: $*" >&2
  exit 1
}
# begin STEP: the step before it is done, STEP begins.
begin() {
  now=$(date +%s)
  [ "$step" = preparation ] || echo "== $step: done in $((now - step_started)) s"
  step=$1
  step_started=$now
  [ "$step" = end ] || echo "== $step"
}
root=$build/root
at_exit finish

[ "$(id -u)" -eq 0 ] || fail "must run as root (mmdebstrap, mount, chroot)"
"$top/scripts/install-deps.sh" host install

begin packages
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWARNINGS_AS_ERRORS=ON \
  -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
rm -rf "$build/debs"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build/debs" >/dev/null
rm -rf "$build/debs/_CPack_Packages"
programs_deb=$(ls "$build/debs"/telematics-tools_*.deb)
standin_deb=$(ls "$build/debs"/telematics-tools-standin_*.deb)
ls -l "$programs_deb" "$standin_deb"

begin root
suite=$(. /etc/os-release && echo "${VERSION_CODENAME-}")
[ -n "$suite" ] || fail "/etc/os-release names no release (VERSION_CODENAME)"
arch=$(dpkg --print-architecture)
tarball=$build/minbase-$suite-$arch.tar
if [ -s "$tarball" ]; then
  echo "reusing $tarball"
else
  # The sources of this machine's Debian release, as apt has them; any
  # other archive that apt knows (a vendor's, say) stays out.
  sources=
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    if [ -f "$file" ] && grep -Eq "^[^#]*[[:space:]]$suite([[:space:]]|\$)" "$file"; then
      sources="$sources $file"
    fi
  done
  sources=${sources:-http://deb.debian.org/debian}
  echo "sources: $sources"
  set --
  for option in Acquire::Check-Valid-Until Acquire::Check-Date; do
    value=$(apt-config shell value "$option" | sed -n "s/^value='\(.*\)'\$/\1/p")
    if [ -n "$value" ]; then
      set -- "$@" "--aptopt=$option \"$value\""
    fi
  done
  # shellcheck disable=SC2086
  mmdebstrap --variant=minbase --format=tar "$@" "$suite" "$tarball.part" $sources
  mv "$tarball.part" "$tarball"
fi
if mountpoint -q "$root/proc" 2>/dev/null; then
  umount "$root/proc"
fi
rm -rf --one-file-system "$root"
mkdir "$root"
tar -C "$root" -xf "$tarball"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"

# A command in the root, with an environment of its own.
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root DEBIAN_FRONTEND=noninteractive "$@"
}

begin install
mkdir "$root/tmp/debs"
cp "$programs_deb" "$standin_deb" "$root/tmp/debs/"
in_root apt-get -q -o Dpkg::Use-Pty=0 update
in_root apt-get -q -y -o Dpkg::Use-Pty=0 install systemd-standalone-tmpfiles
in_root apt-get -q -y -o Dpkg::Use-Pty=0 install \
  "/tmp/debs/${programs_deb##*/}" "/tmp/debs/${standin_deb##*/}"
for package in telematics-tools telematics-tools-standin openssl; do
  # shellcheck disable=SC2016
  in_root dpkg-query -W -f '${Package} ${Version} ${Status}\n' "$package" | grep ' install ok installed$' ||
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
  in_root sh -c "${2-} cd /root/work && exec VaultCryptoProbe_Suite key.der cert.der" >"$1" 2>"$1.err" ||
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
in_root "$scripts/provision-dev-store.sh" /var/lib/vaultcrypt /root/work
harness_verdicts "$build/harness-store.out"

begin token
in_root apt-get -q -y -o Dpkg::Use-Pty=0 install --no-install-recommends softhsm2 opensc
in_root "$scripts/provision-dev-token.sh" /var/lib/vaultcrypt /root/hsm >"$root/root/token.env"
cat "$root/root/token.env"
harness_verdicts "$build/harness-token.out" ". /root/token.env &&"

begin runner
lock=/run/lock/busguard-can.lock
# Made by the postinst, as at every boot: root's, so that no other user can
# remove it while it is locked.
made=$(stat -c '%F %U:%G %a' "$root$lock" 2>&1 || true)
echo "$lock: $made"
[ "$made" = "regular empty file root:root 644" ] || fail "the postinst did not make $lock root's, mode 0644"
# runner_run USER COMMAND OUTPUT: freezeBUS as USER in the root must run
# COMMAND with the lock held, print OUTPUT as the command's and exit with 0.
runner_run() {
  status=0
  in_root runuser -u "$1" -- freezeBUS "$2" >"$build/runner.out" 2>&1 || status=$?
  cat "$build/runner.out"
  expected=$(printf 'FreezeBUS\nfreezeBUS() returned SUCCESS\n\tExecuting : %s\n%s\nUnfreezeBUS\nunfreezeBUS() returned SUCCESS' "$2" "$3")
  [ $status -eq 0 ] || fail "freezeBUS as $1 exited with $status"
  [ "$(cat "$build/runner.out")" = "$expected" ] || fail "freezeBUS as $1 did not say what it should: $(sh_quote "$expected")"
}
runner_run root "flock -n $lock true || echo lock held" "lock held"
# shellcheck disable=SC2016
runner_run nobody 'echo "ran as $(id -un)"' "ran as nobody"
if in_root runuser -u nobody -- rm -f "$lock" 2>/dev/null; then
  fail "nobody could remove $lock"
fi

begin lintian
lintian --fail-on error,warning "$programs_deb" "$standin_deb"

begin end
umount "$root/proc"
rm -rf --one-file-system "$root"
echo "test-install.sh: all steps passed in $(($(date +%s) - started)) s"
