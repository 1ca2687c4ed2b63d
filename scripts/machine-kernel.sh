# shellcheck shell=sh
# The kernel of the emulated arm64 machines (scripts/emulated-machine.sh,
# scripts/test-lava.sh): sourced, never run, and not installed. POSIX sh.
# The sourcing script defines fail MESSAGE (MESSAGE as one line on standard
# error, then exit 1).
#
# machine_kernel CACHE SCRATCH: prints the path of the kernel in the folder
# CACHE, the newest vmlinuz-VERSION there whose TPM driver modules are in
# CACHE/modules-VERSION; the first time, the one of the package that
# Debian's linux-image-cloud-arm64 names, fetched with apt-get download into
# the folder SCRATCH and unpacked there, with those modules from the same
# package. Console, initramfs, devtmpfs, power-off and the TPM's core with
# /dev/tpmrm0, the kernel's resource manager, are built in; the TIS driver
# of the TPM is two modules (MACHINE_TPM_MODULES, in the order they load).
#
# Names that start with _kernel_ are this file's own.
MACHINE_TPM_MODULES="tpm_tis_core tpm_tis"

machine_kernel() {
  _kernel_image=
  for _kernel_candidate in $(find "$1" -maxdepth 1 -name 'vmlinuz-*' | sort -V); do
    _kernel_version=${_kernel_candidate##*/vmlinuz-}
    _kernel_complete=true
    for _kernel_module in $MACHINE_TPM_MODULES; do
      [ -s "$1/modules-$_kernel_version/$_kernel_module.ko" ] || _kernel_complete=false
    done
    ! $_kernel_complete || _kernel_image=$_kernel_candidate
  done
  if [ -z "$_kernel_image" ]; then
    if [ "$(dpkg --print-architecture)" != arm64 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
      # apt knows the packages of the architectures that dpkg knows.
      dpkg --add-architecture arm64 >&2
      apt-get update -qq >&2
    fi
    _kernel_package=$(apt-cache depends linux-image-cloud-arm64:arm64 |
      sed -n 's/^ *Depends: \(linux-image-[^ :]*\).*/\1/p' | head -n 1)
    [ -n "$_kernel_package" ] || fail "apt knows no kernel package through linux-image-cloud-arm64:arm64"
    (cd "$2" && apt-get -q -o APT::Sandbox::User=root download "$_kernel_package:arm64") >&2 ||
      fail "cannot fetch $_kernel_package:arm64"
    dpkg-deb -x "$2/${_kernel_package}"_*.deb "$2/kernel"
    _kernel_image=$(find "$2/kernel/boot" -name 'vmlinuz-*' | head -n 1)
    [ -n "$_kernel_image" ] || fail "$_kernel_package has no /boot/vmlinuz-*"
    _kernel_version=${_kernel_image##*/vmlinuz-}
    rm -rf "$1/modules-$_kernel_version" "$1/modules-$_kernel_version.part"
    mkdir "$1/modules-$_kernel_version.part" || fail "cannot make $1/modules-$_kernel_version.part"
    for _kernel_module in $MACHINE_TPM_MODULES; do
      _kernel_file=$(find "$2/kernel" -path "*/modules/$_kernel_version/*" -name "$_kernel_module.ko" | head -n 1)
      [ -n "$_kernel_file" ] || fail "$_kernel_package has no $_kernel_module.ko"
      cp "$_kernel_file" "$1/modules-$_kernel_version.part/"
    done
    cp "$_kernel_image" "$1/vmlinuz-$_kernel_version.part"
    mv "$1/vmlinuz-$_kernel_version.part" "$1/vmlinuz-$_kernel_version"
    mv "$1/modules-$_kernel_version.part" "$1/modules-$_kernel_version"
    _kernel_image=$1/vmlinuz-$_kernel_version
  fi
  echo "$_kernel_image"
}
