#!/bin/sh
# Makes a throwaway development key store and the files an engineer hands the
# harness, for machines without the device's secure storage.
#
#   provision-dev-store.sh [--key KEY.der] STORE_DIR WORK_DIR
#
# STORE_DIR gets the layout the stand-in key-store library reads (point
# VAULTCRYPT_STORE at it):
#   certs/0.der  the key's own certificate    certs/1.der  intermediate CA
#   certs/2.der  root CA                      keys/0.der   RSA private key, DER (PKCS#1
#                                                          RSAPrivateKey: OpenSSL 3.0's
#                                                          "openssl pkey" writes that form)
# WORK_DIR gets key.der, cert.der (DER) and the originating certificate files
# file_1021 (certificate 0), file_1024 (1) and file_1025 (2).
#
# A fresh RSA-2048 key is made unless --key names an existing DER key.
set -eu
case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
# shellcheck source=scripts/lib.sh
. "$here/lib.sh"

usage() {
  echo "usage: $0 [--key KEY.der] STORE_DIR WORK_DIR" >&2
  exit 2
}

key_in=
if [ "${1-}" = "--key" ]; then
  [ $# -ge 2 ] || usage
  key_in=$2
  shift 2
fi
[ $# -eq 2 ] || usage
store=$1
work=$2

# The key, the CA keys and a key file being put into place go whatever ends
# the script, a signal included.
scratch=
pending=
cleanup() {
  [ -z "$pending" ] || rm -f "$pending"
  [ -z "$scratch" ] || rm -rf "$scratch"
}
at_exit cleanup
umask 077
scratch=$(mktemp -d)

if [ -n "$key_in" ]; then
  openssl pkey -inform DER -in "$key_in" -outform DER -out "$scratch/key.der"
else
  openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 \
    -outform DER -out "$scratch/key.der"
fi

# The CA keys only sign the chain and are thrown away with the scratch folder.
cat >"$scratch/ext.cnf" <<'CNF'
[ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[device]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
CNF
days=36500
openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$scratch/root.key"
openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$scratch/inter.key"

openssl req -new -x509 -key "$scratch/root.key" -subj "/O=Development/CN=Development Root CA" \
  -days $days -addext "keyUsage=critical,keyCertSign,cRLSign" -outform DER -out "$scratch/2.der"

openssl req -new -key "$scratch/inter.key" -subj "/O=Development/CN=Development Intermediate CA" \
  -out "$scratch/inter.csr"
openssl x509 -req -in "$scratch/inter.csr" -CA "$scratch/2.der" -CAform DER -CAkey "$scratch/root.key" \
  -CAcreateserial -days $days -extfile "$scratch/ext.cnf" -extensions ca \
  -outform DER -out "$scratch/1.der" 2>/dev/null

openssl req -new -key "$scratch/key.der" -keyform DER -subj "/O=Development/CN=Development Device Key" \
  -out "$scratch/device.csr"
openssl x509 -req -in "$scratch/device.csr" -CA "$scratch/1.der" -CAform DER -CAkey "$scratch/inter.key" \
  -CAcreateserial -days $days -extfile "$scratch/ext.cnf" -extensions device \
  -outform DER -out "$scratch/0.der" 2>/dev/null

mkdir -p "$store/certs" "$store/keys" "$work"
chmod 0700 "$store" "$store/keys"
chmod 0755 "$store/certs"

# A program may be reading the store while it is re-provisioned: each file is
# written under a temporary name beside its place and renamed into it, so a
# reader sees the old file or the new one, never half of one.
install_atomically() { # SOURCE DESTINATION MODE
  pending=$2.provisioning
  cp "$1" "$pending"
  chmod "$3" "$pending"
  mv -f "$pending" "$2"
  pending=
}
for id in 0 1 2; do
  install_atomically "$scratch/$id.der" "$store/certs/$id.der" 0644
done
install_atomically "$scratch/key.der" "$store/keys/0.der" 0600

cp "$scratch/key.der" "$work/key.der"
chmod 0600 "$work/key.der"
umask 022
cp "$scratch/0.der" "$work/cert.der"
cp "$scratch/0.der" "$work/file_1021"
cp "$scratch/1.der" "$work/file_1024"
cp "$scratch/2.der" "$work/file_1025"
chmod 0644 "$work/cert.der" "$work/file_1021" "$work/file_1024" "$work/file_1025"
