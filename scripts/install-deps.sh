#!/bin/sh
# Installs the Debian packages that building and testing need, where missing.
#   install-deps.sh [GROUP...]   groups: host (default; with SoftHSM2, OpenSC's
#                                pkcs11-tool and p11-kit for the token store),
#                                fuzz (clang, libFuzzer),
#                                cross-arm64, cross-armhf,
#                                bench (Google Benchmark, hyperfine, GNU time,
#                                valgrind's instruction counts),
#                                tpm (simulated TPM 2.0 with tpm2-pkcs11, the tools
#                                that provision and check a token on it),
#                                install (a minimal Debian root to install the
#                                packages into, and lintian: test-install.sh)
#                                emulation (qemu-user-static registered with
#                                binfmt_misc, for Debian roots of the device's
#                                CPUs: scripts/debian-root.sh),
#                                machine (an emulated arm64 machine, swtpm as its
#                                TPM, and cpio for its initramfs:
#                                scripts/emulated-machine.sh)
#
# The cross groups bring Debian's cross compiler, qemu-user and the target's
# libraries through multiarch (the architecture is added to dpkg when
# missing). The target's openssl tool is never installed: it would replace
# the host's, which the tests run under qemu-user. The target's own tools run
# in a Debian root of its architecture (scripts/cross-test.sh).
set -eu

packages_for() {
  case "$1" in
    host) echo "cmake make g++ pkgconf libssl-dev openssl libgtest-dev googletest diffutils coreutils util-linux groff-base softhsm2 opensc libp11-kit-dev python3 python3-junitparser libxml2-utils" ;;
    fuzz) echo "clang libclang-rt-14-dev llvm" ;;
    cross-arm64) echo "$(packages_for host) g++-aarch64-linux-gnu qemu-user $(target_packages arm64)" ;;
    cross-armhf) echo "$(packages_for host) g++-arm-linux-gnueabihf qemu-user $(target_packages armhf)" ;;
    bench) echo "libbenchmark-dev hyperfine time util-linux valgrind" ;;
    tpm) echo "swtpm tpm2-abrmd dbus-daemon libtss2-tcti-swtpm0 libtss2-tcti-tabrmd0 tpm2-tools libtpm2-pkcs11-1 libtpm2-pkcs11-tools python3-yaml opensc openssl" ;;
    install) echo "mmdebstrap debian-archive-keyring mount lintian" ;;
    emulation) echo "qemu-user-static binfmt-support arch-test mmdebstrap debian-archive-keyring mount" ;;
    machine) echo "qemu-system-arm swtpm cpio gzip" ;;
    *) echo "install-deps.sh: unknown group $1" >&2; exit 2 ;;
  esac
}

# The target's half: headers and libraries to link against, the runtime that
# qemu-user loads, and pkg-config for the target (<triplet>-pkg-config).
# The target's SoftHSM2 module is not among them: Debian's libsofthsm2 is not
# Multi-Arch: same and cannot be installed beside the host's; the token tests
# use the one in the target's root (scripts/cross-test.sh).
target_packages() {
  echo "libssl-dev:$1 libgtest-dev:$1 libstdc++6:$1 pkgconf:$1 libp11-kit-dev:$1"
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

for package in $missing; do
  case "$package" in
    *:*)
      arch=${package#*:}
      if [ "$arch" != "$(dpkg --print-architecture)" ] &&
         ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        dpkg --add-architecture "$arch"
      fi
      ;;
  esac
done

apt-get update -qq
# Multiarch packages must have the same version on every architecture, so a
# target library may pull an upgrade of the host's; that is fine, a removal is
# not: refuse anything that would take a package away.
# shellcheck disable=SC2086
removals=$(apt-get install -s --no-install-recommends $missing | sed -n 's/^Remv \([^ ]*\).*/\1/p')
if [ -n "$removals" ]; then
  echo "install-deps.sh: installing$missing would remove:" $removals >&2
  exit 1
fi
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
