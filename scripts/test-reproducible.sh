#!/bin/sh
# The same source built twice into Debian packages that must be byte for
# byte the same, whatever the source and build folders are called, when and
# under which umask each is built.
#
#   test-reproducible.sh [--arch ARCH]
#
# ARCH: this machine's Debian architecture by default, or arm64, armhf
# (cross-built). Steps, each announced with "== " and timed; the first that
# fails ends the script with "test-reproducible.sh: FAILED at: STEP":
#   first    scripts/build-packages.sh into the install test's build folder
#            (build-install, or build-install-ARCH), which is brought up to
#            date or made: after test-install.sh, only packaged again
#   copy     the source tree's files (git's tracked and untracked files that
#            are not ignored, as they are in the working tree) copied to
#            build-repro[-ARCH]/another-source-tree, a folder of another name
#            and length, that is no git checkout of its own: its packages
#            are dated from the commit through SOURCE_DATE_EPOCH, those of
#            the first build by git itself (cmake/PackageDate.cmake)
#   second   scripts/build-packages.sh of the copy into
#            build-repro[-ARCH]/second-build, afresh, under umask 0027, at
#            least as long after the first as that build takes
#   compare  each package of the two byte for byte. Where two differ, both
#            are unpacked and the script says what differs: the archive's
#            members (ar), the members of control.tar and data.tar with
#            their modes, owners and times, and each file whose content
#            differs, with the number of bytes; diffoscope's report too when
#            diffoscope is installed.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
host_arch=$(dpkg --print-architecture)
arch=$host_arch
if [ "${1-}" = --arch ] && [ $# -eq 2 ]; then
  arch=$2
elif [ $# -ne 0 ]; then
  echo "usage: $0 [--arch ARCH]" >&2
  exit 2
fi
suffix=
[ "$arch" = "$host_arch" ] || suffix=-$arch
first=$top/build-install$suffix
work=$top/build-repro$suffix
copy=$work/another-source-tree
second=$work/second-build

# shellcheck source=scripts/lib.sh
. "$top/scripts/lib.sh"
# shellcheck source=scripts/steps.sh
. "$top/scripts/steps.sh"
steps_start test-reproducible.sh
finish() { steps_failed "$1"; }
at_exit finish

begin first
"$top/scripts/build-packages.sh" --arch "$arch" "$first"
date '+packaged at %H:%M:%S'

begin copy
rm -rf "$work"
mkdir -p "$copy"
if commit_time=$(git -C "$top" log -1 --format=%ct 2>/dev/null); then
  git -C "$top" ls-files --cached --others --exclude-standard | (
    cd "$top"
    while IFS= read -r file; do
      # A tracked file deleted in the working tree is not part of it.
      if [ -e "$file" ] || [ -L "$file" ]; then printf '%s\n' "$file"; fi
    done
  ) | tar -C "$top" --no-recursion -T - -cf - | tar -C "$copy" -xf -
  # Unless the caller dates both builds alike, the first gets the commit's
  # time from git, the copy the same through the variable.
  : "${SOURCE_DATE_EPOCH:=$commit_time}"
  export SOURCE_DATE_EPOCH
  echo "the copy is dated from the commit's time: SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
else
  # No git checkout: both are dated alike from packaging/changelog.
  tar -C "$top" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$copy" -xf -
fi
echo "$(find "$copy" -type f | wc -l) files in $copy"

begin second
(umask 0027 && "$copy/scripts/build-packages.sh" --arch "$arch" "$second")
date '+packaged at %H:%M:%S'

begin compare
different=
for deb in "$first"/debs/*.deb "$second"/debs/*.deb; do
  name=${deb##*/}
  [ -e "$first/debs/$name" ] || fail "$name: made by the second build only"
  [ -e "$second/debs/$name" ] || fail "$name: made by the first build only"
done
# explain NAME: what differs between the two builds' package NAME.
explain() {
  where=$work/compare/${1%.deb}
  for side in first second; do
    from=$first
    [ "$side" = first ] || from=$second
    mkdir -p "$where/$side/members"
    (cd "$where/$side/members" && ar x "$from/debs/$1")
    ar tv "$from/debs/$1" | sed 's/^/ar: /' >"$where/$side.list"
    for part in "$where/$side/members"/*.tar*; do
      member=${part##*/}
      mkdir -p "$where/$side/${member%%.*}"
      tar -C "$where/$side/${member%%.*}" -xf "$part"
      tar -tvv --full-time -f "$part" | sed "s/^/$member: /" >>"$where/$side.list"
    done
  done
  if ! cmp -s "$where/first.list" "$where/second.list"; then
    echo "$1: the archive's members differ (mode, owner, size, time, order; - first, + second):"
    diff "$where/first.list" "$where/second.list" | sed -n 's/^</  -/p; s/^>/  +/p'
  fi
  for part in control data; do
    (cd "$where/first/$part" && find . -type f | sort) >"$where/$part.files"
    while IFS= read -r file; do
      a=$where/first/$part/$file b=$where/second/$part/$file
      if [ ! -e "$b" ]; then
        echo "$1: $part: ${file#./}: in the first only"
      elif ! cmp -s "$a" "$b"; then
        echo "$1: $part: ${file#./}: content differs in $(cmp -l "$a" "$b" 2>/dev/null | wc -l) bytes" \
          "(sizes $(stat -c %s "$a") and $(stat -c %s "$b"))"
      fi
    done <"$where/$part.files"
    (cd "$where/second/$part" && find . -type f | sort) | while IFS= read -r file; do
      [ -e "$where/first/$part/$file" ] || echo "$1: $part: ${file#./}: in the second only"
    done
  done
  if command -v diffoscope >/dev/null; then
    echo "$1: diffoscope:"
    diffoscope --text - "$first/debs/$1" "$second/debs/$1" | head -n 200 || true
  fi
}
for deb in "$first"/debs/*.deb; do
  name=${deb##*/}
  if cmp -s "$deb" "$second/debs/$name"; then
    echo "the same: $(sha256sum "$deb" | cut -d ' ' -f 1)  $name"
  else
    different="$different $name"
    explain "$name"
  fi
done
[ -z "$different" ] || fail "the two builds' packages differ:$different"

begin end
echo "test-reproducible.sh: $arch: the packages of both builds are the same, in $(($(date +%s) - started)) s"
