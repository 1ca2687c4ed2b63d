# shellcheck shell=sh
# The kernel of the emulated arm64 machines (scripts/emulated-machine.sh,
# scripts/test-lava.sh): sourced, never run, and not installed. POSIX sh.
# The sourcing script defines fail MESSAGE (MESSAGE as one line on standard
# error, then exit 1).
#
# machine_kernel CACHE SCRATCH: prints the path of the kernel in the folder
# CACHE, the newest vmlinuz-* there; the first time, the one of the package
# that Debian's linux-image-cloud-arm64 names, fetched with apt-get download
# into the folder SCRATCH and unpacked there. It needs no module: console,
# initramfs, devtmpfs and power-off are built in.
#
# Names that start with _kernel_ are this file's own.
machine_kernel() {
  _kernel_image=$(find "$1" -maxdepth 1 -name 'vmlinuz-*' | sort | tail -n 1)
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
    cp "$_kernel_image" "$1/${_kernel_image##*/}.part"
    mv "$1/${_kernel_image##*/}.part" "$1/${_kernel_image##*/}"
    _kernel_image=$1/${_kernel_image##*/}
  fi
  echo "$_kernel_image"
}
