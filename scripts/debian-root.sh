# shellcheck shell=sh
# Minimal Debian roots for the test scripts (test-install.sh, cross-test.sh):
# sourced, never run, and not installed. POSIX sh. The sourcing script sets
# top (the source tree) and defines fail MESSAGE (MESSAGE as one line on
# standard error, then exit 1).
#
# A root of another architecture than this machine's runs there through
# qemu-user-static registered with binfmt_misc: the kernel starts each of its
# programs under the emulator, inside a chroot as well.
#
# Names that start with _root_ are this file's own.
# shellcheck disable=SC2154 # top: the sourcing script's

# debian_suite: this machine's Debian release (bookworm, say).
debian_suite() {
  _root_suite=$(. /etc/os-release && echo "${VERSION_CODENAME-}")
  [ -n "$_root_suite" ] || fail "/etc/os-release names no release (VERSION_CODENAME)"
  echo "$_root_suite"
}

# root_emulation ARCH: programs of the Debian architecture ARCH run on this
# machine; nothing to do for its own. Installs qemu-user-static, binfmt-support
# and arch-test where missing, mounts binfmt_misc where it is not (as systemd
# does at boot) and enables the emulator's entry: a setting of the whole
# machine, which Debian's qemu-user-static makes with the flag F, so that the
# emulator is found from inside a chroot too. Fails with one line when it
# cannot.
root_emulation() {
  [ "$1" != "$(dpkg --print-architecture)" ] || return 0
  case $1 in
    arm64) _root_entry=qemu-aarch64 ;;
    armhf | armel) _root_entry=qemu-arm ;;
    *) fail "no emulator known for the architecture $1" ;;
  esac
  "$top/scripts/install-deps.sh" emulation >&2 ||
    fail "the emulator's packages did not install (install-deps.sh emulation)"
  _root_binfmt=/proc/sys/fs/binfmt_misc
  if [ ! -e "$_root_binfmt/register" ] && ! mount -t binfmt_misc binfmt_misc "$_root_binfmt"; then
    fail "cannot mount binfmt_misc on $_root_binfmt, so programs of $1 cannot run here"
  fi
  if [ ! -e "$_root_binfmt/$_root_entry" ] || ! grep -qx enabled "$_root_binfmt/$_root_entry"; then
    update-binfmts --enable "$_root_entry" ||
      fail "update-binfmts --enable $_root_entry failed, so programs of $1 cannot run here"
  fi
  grep -q '^flags:.*F' "$_root_binfmt/$_root_entry" ||
    fail "$_root_entry is registered with binfmt_misc without the flag F: programs of $1 would not run in a chroot (update-binfmts --disable $_root_entry, then use qemu-user-static's entry)"
  arch-test "$1" >/dev/null ||
    fail "programs of $1 do not run here although $_root_entry is registered (arch-test $1)"
}

# root_private_mounts "$@": the sourcing script starts again from the top in
# a mount namespace of its own, unless it already runs in one: what it and
# its children mount is seen by them only, and goes away with them however
# they end, a kill -9 included. Call it early, before anything is mounted.
root_private_mounts() {
  [ -z "${DEBIAN_ROOT_PRIVATE_MOUNTS-}" ] || return 0
  unshare --mount --propagation private true 2>/dev/null ||
    fail "cannot make a mount namespace (unshare --mount): needed to keep the roots' mounts from the rest of the machine"
  DEBIAN_ROOT_PRIVATE_MOUNTS=1
  export DEBIAN_ROOT_PRIVATE_MOUNTS
  exec unshare --mount --propagation private /bin/sh "$0" "$@"
}

# root_minbase ARCH TARBALL: a minimal Debian root (mmdebstrap
# --variant=minbase) of this machine's release for ARCH in TARBALL, made when
# it is missing and reused otherwise (remove it to make it afresh).
root_minbase() {
  root_bootstrap "$1" "$2" --variant=minbase
}

# root_bootstrap ARCH TARBALL MMDEBSTRAP_OPTION...: a Debian root of this
# machine's release for ARCH in TARBALL, made by mmdebstrap with those
# options (the variant, packages, hooks) when it is missing, and reused
# otherwise (remove it to make it afresh). From the Debian sources that
# this machine's apt uses, with its Acquire::Check-Valid-Until and
# Acquire::Check-Date; the root keeps those sources for apt.
root_bootstrap() {
  if [ -s "$2" ]; then
    echo "reusing $2"
    return 0
  fi
  _root_arch=$1
  _root_tarball=$2
  shift 2
  _root_suite=$(debian_suite)
  # The sources of this machine's Debian release, as apt has them; any
  # other archive that apt knows (a vendor's, say) stays out.
  _root_sources=
  for _root_file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    if [ -f "$_root_file" ] && grep -Eq "^[^#]*[[:space:]]$_root_suite([[:space:]]|\$)" "$_root_file"; then
      _root_sources="$_root_sources $_root_file"
    fi
  done
  _root_sources=${_root_sources:-http://deb.debian.org/debian}
  echo "sources:$_root_sources"
  for _root_option in Acquire::Check-Valid-Until Acquire::Check-Date; do
    _root_value=$(apt-config shell value "$_root_option" | sed -n "s/^value='\(.*\)'\$/\1/p")
    if [ -n "$_root_value" ]; then
      set -- "$@" "--aptopt=$_root_option \"$_root_value\""
    fi
  done
  mkdir -p "$(dirname "$_root_tarball")"
  # shellcheck disable=SC2086
  mmdebstrap --arch="$_root_arch" --format=tar "$@" "$_root_suite" \
    "$_root_tarball.part" $_root_sources
  mv "$_root_tarball.part" "$_root_tarball"
}

# root_unpack TARBALL ROOT: ROOT afresh from TARBALL, with this machine's
# resolv.conf. ROOT must have nothing mounted in it.
root_unpack() {
  root_remove "$2"
  mkdir -p "$2"
  tar -C "$2" -xf "$1"
  cp /etc/resolv.conf "$2/etc/resolv.conf"
}

# root_mount ROOT TYPE PATH [OPTIONS]: a file system of TYPE (proc, tmpfs)
# at ROOT/PATH with the mount OPTIONS, or for TYPE bind the folder PATH of
# this machine, seen in the root at its own path, OPTIONS (ro, say) then
# applying to that bind mount. Recorded, so that root_unmount takes it away
# again.
_root_mounts=
root_mount() {
  _root_at=$1$3
  if [ "$2" = bind ]; then
    mkdir -p "$_root_at" && mount --bind "$3" "$_root_at"
  else
    mkdir -p "$_root_at" && mount -t "$2" ${4:+-o "$4"} "$2" "$_root_at"
  fi || fail "cannot mount $3 at $_root_at"
  _root_mounts="$_root_at
$_root_mounts"
  # A bind mount takes its options from a remount.
  if [ "$2" = bind ] && [ $# -gt 3 ]; then
    mount -o "remount,bind,$4" "$_root_at" || fail "cannot remount $_root_at with $4"
  fi
}

# root_lists_folders_badly ARCH: true when programs of ARCH are 32-bit ones
# that run here under qemu-user on a 64-bit kernel. ext4 then hands them its
# 64-bit directory offsets, on which a 32-bit readdir without large-file
# support fails (EOVERFLOW; SoftHSM2 finds no token so); a kernel of their
# own gives a 32-bit program 32-bit offsets. Folders that such programs list
# go on tmpfs, whose offsets are small.
root_lists_folders_badly() {
  [ "$1" != "$(dpkg --print-architecture)" ] && [ "$(getconf LONG_BIT)" = 64 ] &&
    case $1 in armhf | armel | i386) true ;; *) false ;; esac
}

# root_unmount: everything that root_mount mounted, the last first; says what
# it could not unmount and returns non-zero then.
root_unmount() {
  _root_left=
  while IFS= read -r _root_at; do
    [ -n "$_root_at" ] || continue
    if mountpoint -q "$_root_at"; then
      # A process that a killed run left behind may still use it: then it is
      # taken away from the tree at once and freed when that process ends.
      umount "$_root_at" 2>/dev/null || umount -l "$_root_at" || _root_left="$_root_left $_root_at"
    fi
  done <<EOF
$_root_mounts
EOF
  _root_mounts=
  [ -z "$_root_left" ] || { echo "could not unmount:$_root_left" >&2; return 1; }
}

# root_remove ROOT: removes ROOT, refusing while anything is mounted in it
# (rm would go into a bound folder: --one-file-system does not see a bind
# mount of the same file system).
root_remove() {
  [ -e "$1" ] || return 0
  _root_real=$(realpath "$1")
  # Mount points as /proc/self/mountinfo has them (field 5), with the
  # kernel's octal escapes (\040 for a blank) undone.
  if awk -v root="$_root_real" '
    function unescaped(text,   plain) {
      plain = ""
      while (match(text, /\\[0-7][0-7][0-7]/)) {
        plain = plain substr(text, 1, RSTART - 1) \
          sprintf("%c", substr(text, RSTART + 1, 1) * 64 + substr(text, RSTART + 2, 1) * 8 + substr(text, RSTART + 3, 1))
        text = substr(text, RSTART + 4)
      }
      return plain text
    }
    { at = unescaped($5) }
    at == root || index(at, root "/") == 1 { found = 1 }
    END { exit !found }' /proc/self/mountinfo; then
    fail "$1 still has something mounted in it: not removed"
  fi
  rm -rf --one-file-system "$1"
}

# in_root ROOT COMMAND [ARGUMENT...]: COMMAND in ROOT as root, with an
# environment of its own.
in_root() {
  _root_dir=$1
  shift
  chroot "$_root_dir" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root DEBIAN_FRONTEND=noninteractive "$@"
}
