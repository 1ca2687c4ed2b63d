#!/bin/sh
# Installs the Debian packages that building and testing need, where missing.
#   install-deps.sh [GROUP...]   groups: host (default), fuzz (clang, libFuzzer),
#                                bench (Google Benchmark, hyperfine, GNU time)
set -eu

packages_for() {
  case "$1" in
    host) echo "cmake make g++ pkgconf libssl-dev openssl libgtest-dev googletest diffutils coreutils util-linux" ;;
    fuzz) echo "clang libclang-rt-14-dev llvm" ;;
    bench) echo "libbenchmark-dev hyperfine time util-linux" ;;
    *) echo "install-deps.sh: unknown group $1" >&2; exit 2 ;;
  esac
}

[ $# -gt 0 ] || set -- host
wanted=
for group in "$@"; do
  wanted="$wanted $(packages_for "$group")"
done

missing=
for package in $wanted; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $package"
  fi
done
[ -n "$missing" ] || exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: missing packages:$missing (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
