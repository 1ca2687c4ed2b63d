#!/bin/sh
# Set-up of the TPM tests' shared fixture: a simulated TPM in DIR, a fresh
# development store and a tpm2-pkcs11 token made from it.
#   setup.sh TOP DIR   TOP: the source tree
# DIR afterwards: env (the fixture's settings, to be sourced), store/ and
# work/ (provision-dev-store.sh), pin and so-pin (fresh random PINs, 0600),
# uri (the token's PKCS#11 URI, with pin-source=file:DIR/pin).
set -eu
top=$1
dir=$2

# A fixture left by an interrupted run goes first.
"$top/scripts/tpm-fixture.sh" stop "$dir"
rm -rf "$dir"
mkdir -p "$dir"
"$top/scripts/tpm-fixture.sh" start "$dir" >/dev/null
. "$dir/env"

"$top/scripts/provision-dev-store.sh" "$dir/store" "$dir/work"
umask 077
for name in pin so-pin; do
  printf '%s\n' "$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')" >"$dir/$name"
done
"$top/scripts/provision-tpm-token.sh" "$dir/store" "$dir/pin" "$dir/so-pin" >"$dir/uri.new"
mv "$dir/uri.new" "$dir/uri"
