#!/bin/sh
# Set-up of the TPM tests' shared fixture: a TPM, a fresh development store
# and a tpm2-pkcs11 token made from it.
#   setup.sh TOP DIR                 a simulated TPM in DIR (scripts/tpm-fixture.sh),
#                                    with the provisioning scripts of TOP (the source tree)
#   setup.sh --device DEBS TOP DIR   the TPM of the machine it runs on, as a device
#                                    reaches it: the kernel's resource manager
#                                    /dev/tpmrm0, no daemon; made with the
#                                    provisioning scripts of the stand-in package in
#                                    DEBS (unpacked into DIR/package), as a device
#                                    gets them. As root: it also adds the user
#                                    tpm-user, a member of the group tss, for the
#                                    runs as another user (tpm_device_test)
# DIR afterwards: env (the settings, to be sourced), store/ and work/
# (provision-dev-store.sh), pin and so-pin (fresh random PINs, 0600), uri (the
# token's PKCS#11 URI, with pin-source=file:DIR/pin). The TPM allows 32 wrong
# authorizations before it locks out, so that the tests' deliberate wrong
# PINs cannot lock it.
set -eu
device=
if [ "${1-}" = --device ]; then
  device=/dev/tpmrm0
  debs=$2
  shift 2
fi
top=$1
dir=$2
# shellcheck source=scripts/lib.sh
. "$top/scripts/lib.sh"

if [ -z "$device" ]; then
  # A fixture left by an interrupted run goes first.
  "$top/scripts/tpm-fixture.sh" stop "$dir"
  rm -rf "$dir"
  mkdir -p "$dir"
  "$top/scripts/tpm-fixture.sh" start "$dir" >/dev/null
  scripts=$top/scripts
else
  [ -c "$device" ] || { echo "setup.sh: no TPM at $device" >&2; exit 1; }
  rm -rf "$dir"
  mkdir -p "$dir/pkcs11-store"
  set -- "$debs"/telematics-tools-standin_*.deb
  if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    echo "setup.sh: not one stand-in package in $debs (the suite's Packaging.BuildDebs makes it)" >&2
    exit 1
  fi
  dpkg-deb -x "$1" "$dir/package"
  scripts=$dir/package/usr/share/telematics-tools-standin
  {
    echo "export TPM2_PKCS11_TCTI=$(sh_quote "device:$device")"
    echo "export TPM2TOOLS_TCTI=$(sh_quote "device:$device")"
    echo "export TPM2_PKCS11_STORE=$(sh_quote "$dir/pkcs11-store")"
  } >"$dir/env"
  id tpm-user >/dev/null 2>&1 || useradd --no-create-home --groups tss tpm-user
fi
# shellcheck disable=SC1091 # written above
. "$dir/env"
[ -z "$device" ] || tpm2_dictionarylockout --setup-parameters --max-tries=32 >/dev/null

"$scripts/provision-dev-store.sh" "$dir/store" "$dir/work"
umask 077
for name in pin so-pin; do
  printf '%s\n' "$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')" >"$dir/$name"
done
"$scripts/provision-tpm-token.sh" "$dir/store" "$dir/pin" "$dir/so-pin" >"$dir/uri.new"
mv "$dir/uri.new" "$dir/uri"
