#!/bin/sh
# Puts a development key store on a TPM 2.0 as a tpm2-pkcs11 token, with
# stock tools only (tpm2_ptool, pkcs11-tool, openssl), and prints the token's
# PKCS#11 URI for VAULTCRYPT_STORE.
#
#   provision-tpm-token.sh [--label LABEL] STORE PIN_FILE SO_PIN_FILE
#
# STORE is a store as scripts/provision-dev-store.sh makes it (certs/0..2.der,
# keys/0.der). PIN_FILE and SO_PIN_FILE hold the user PIN and the security
# officer's PIN on their first line (a trailing newline is not part of the
# PIN); keep them 0600. The token (default label: vaultcrypt) gets:
#   the private key of keys/0.der   CKA_ID 00, label key0 (wrapped by the TPM,
#                                   sensitive, not extractable)
#   certs/0.der, 1.der, 2.der       CKA_ID 00, 01, 02, labels cert0..cert2
# and the public key of key 0 (CKA_ID 00), which tpm2_ptool adds on its own.
# A token of the same label in the tpm2-pkcs11 store is replaced.
#
# tpm2-pkcs11 and tpm2_ptool find their token database and the TPM by their
# own settings: TPM2_PKCS11_STORE and TPM2_PKCS11_TCTI (for the simulated TPM
# of tests: source the env file that scripts/tpm-fixture.sh writes; on a
# device e.g. TPM2_PKCS11_TCTI=device:/dev/tpmrm0). TPM2_PKCS11_MODULE names
# the module when it is not the host package's libtpm2_pkcs11.so.
#
# Afterwards the script checks the token through the module with pkcs11-tool:
# each certificate read back by its one-byte id equals the store's, and a
# signature of key 00 verifies with certificate 0. It prints, on its last
# line, the URI with pin-source=file:PIN_FILE, so that the PIN itself is
# printed nowhere.
#
# The PINs never appear on a command line: pkcs11-tool reads them from its
# environment (--pin env:NAME), and tpm2_ptool runs inside a Python process
# that puts them into its arguments itself. tpm2_ptool hands tpm2-tools the
# authorization values that it derives from the PINs (salted hashes) as
# arguments, though: provision where nobody else watches the process list.
set -eu
case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
# shellcheck source=scripts/lib.sh
. "$here/lib.sh"

die() {
  echo "provision-tpm-token.sh: $*" >&2
  exit 1
}

usage() {
  echo "usage: $0 [--label LABEL] STORE PIN_FILE SO_PIN_FILE" >&2
  exit 2
}

label=vaultcrypt
if [ "${1-}" = "--label" ]; then
  [ $# -ge 2 ] || usage
  label=$2
  shift 2
fi
[ $# -eq 3 ] || usage
store=$1
pin_file=$2
so_pin_file=$3

case "$label" in
  '' | *[!A-Za-z0-9._-]*) die "the label may hold only letters, digits, '.', '_' and '-': $label" ;;
esac
case "$pin_file" in
  /*) ;;
  *) pin_file=$(pwd)/$pin_file ;;
esac

for need in tpm2_ptool:libtpm2-pkcs11-tools pkcs11-tool:opensc openssl:openssl; do
  command -v "${need%%:*}" >/dev/null 2>&1 ||
    die "${need%%:*} is missing (package ${need#*:}; scripts/install-deps.sh tpm)"
done
if [ -n "${TPM2_PKCS11_MODULE-}" ]; then
  module=$TPM2_PKCS11_MODULE
else
  module=$(dpkg-query -L "libtpm2-pkcs11-1:$(dpkg --print-architecture)" 2>/dev/null |
             grep '/pkcs11/libtpm2_pkcs11\.so$' | head -n 1) || true
fi
[ -n "$module" ] && [ -f "$module" ] ||
  die "the tpm2-pkcs11 module is missing (package libtpm2-pkcs11-1, or set TPM2_PKCS11_MODULE)"
for file in certs/0.der certs/1.der certs/2.der keys/0.der; do
  [ -f "$store/$file" ] || die "$store/$file is missing"
done

first_line() {
  [ -r "$1" ] || die "cannot read $1"
  line=$(head -n 1 "$1")
  [ -n "$line" ] || die "$1 holds no PIN on its first line"
  printf '%s' "$line"
}
USER_PIN=$(first_line "$pin_file")
SO_PIN=$(first_line "$so_pin_file")
export USER_PIN SO_PIN

# tpm2_ptool with the words env:USER_PIN and env:SO_PIN replaced by the PINs
# inside the process.
ptool_with_pins() {
  /usr/bin/python3 -c '
import os, runpy, shutil, sys
secret = {"env:USER_PIN": "USER_PIN", "env:SO_PIN": "SO_PIN"}
sys.argv = ["tpm2_ptool"] + [os.environ[secret[a]] if a in secret else a for a in sys.argv[1:]]
runpy.run_path(shutil.which("tpm2_ptool"), run_name="__main__")' "$@"
}

# The scratch folder holds the private key (PEM): it goes whatever ends the
# script, a signal included.
scratch=
remove_scratch() {
  [ -z "$scratch" ] || rm -rf "$scratch"
}
at_exit remove_scratch
umask 077
scratch=$(mktemp -d)

# tpm2_ptool reads PEM; the key's PEM stays in the private scratch folder.
openssl pkey -inform DER -in "$store/keys/0.der" -out "$scratch/key.pem"

# The values of FIELD of the YAML list that tpm2_ptool prints, one a line.
field() {
  /usr/bin/python3 -c '
import sys, yaml
for item in yaml.safe_load(sys.stdin) or []:
    print(item[sys.argv[1]])' "$1"
}

# The token database: a primary key of its own on first use.
primary=$(tpm2_ptool listprimaries | field id | head -n 1)
if [ -z "$primary" ]; then
  tpm2_ptool init >/dev/null
  primary=$(tpm2_ptool listprimaries | field id | head -n 1)
fi
[ -n "$primary" ] || die "tpm2_ptool lists no primary key"

if tpm2_ptool listtokens --pid "$primary" | field label | grep -qxF "$label"; then
  tpm2_ptool rmtoken --label "$label" >/dev/null
fi
ptool_with_pins addtoken --pid "$primary" --label "$label" --userpin env:USER_PIN --sopin env:SO_PIN >/dev/null

# pkcs11-tool on the new token, logged in as its user.
p11() {
  pkcs11-tool --module "$module" --token-label "$label" "$@"
}
p11_user() {
  p11 --login --pin env:USER_PIN "$@" >"$scratch/log" 2>&1 || die "pkcs11-tool $1 $2 failed: $(cat "$scratch/log")"
}

# The key is imported with tpm2_ptool, which adds its public key too. The
# tool keeps an --id as text (0 would become the byte 0x30), so both get
# their one-byte CKA_ID through the module afterwards. tpm2_ptool marks an
# imported key extractable; it never leaves the token, which tpm2_ptool
# alone can set (by the object's id in the database).
ptool_with_pins import --label "$label" --key-label key0 --userpin env:USER_PIN \
  --privkey "$scratch/key.pem" --algorithm rsa >/dev/null
key=$(tpm2_ptool listobjects --label "$label" | /usr/bin/python3 -c '
import sys, yaml
print(*[o["id"] for o in yaml.safe_load(sys.stdin) or [] if o["CKA_CLASS"] == "CKO_PRIVATE_KEY"])')
case $key in
  '' | *' '*) die "tpm2_ptool import did not add exactly one private key" ;;
esac
tpm2_ptool objmod --id "$key" --key CKA_EXTRACTABLE --type bool --value false >/dev/null
for class in privkey pubkey; do
  p11_user --type "$class" --label key0 --set-id 00
done

# The certificates, added through the module (C_CreateObject) with their ids
# and labels.
for cert in 0 1 2; do
  p11_user --write-object "$store/certs/$cert.der" --type cert --id "0$cert" --label "cert$cert"
done

# Checks through the module, as the key-store library sees the token.
for cert in 0 1 2; do
  p11 --read-object --type cert --id "0$cert" --output-file "$scratch/read$cert.der" 2>"$scratch/log" ||
    die "certificate 0$cert cannot be read through the module: $(cat "$scratch/log")"
  cmp -s "$scratch/read$cert.der" "$store/certs/$cert.der" ||
    die "certificate 0$cert read through the module differs from $store/certs/$cert.der"
done
printf 'the key store signs this' >"$scratch/data"
p11 --login --pin env:USER_PIN --sign --mechanism SHA256-RSA-PKCS --id 00 \
  --input-file "$scratch/data" --output-file "$scratch/signature" 2>"$scratch/log" ||
  die "key 00 does not sign through the module: $(cat "$scratch/log")"
openssl x509 -inform DER -in "$store/certs/0.der" -pubkey -noout >"$scratch/public.pem"
openssl dgst -sha256 -verify "$scratch/public.pem" -signature "$scratch/signature" \
  "$scratch/data" >/dev/null ||
  die "the signature of key 00 does not verify with certificate 0"
p11 --login --pin env:USER_PIN --list-objects --type privkey 2>/dev/null >"$scratch/keys"
[ "$(grep -c '^Private Key Object' "$scratch/keys")" -eq 1 ] &&
  [ "$(grep -c '^ *ID: *00$' "$scratch/keys")" -eq 1 ] &&
  grep -q '^ *Access: *sensitive$' "$scratch/keys" ||
  die "the token does not hold exactly one private key, with id 00, sensitive and not extractable"

unset USER_PIN SO_PIN
echo "pkcs11:token=$(pkcs11_path_value "$label")?module-path=$(pkcs11_query_value "$module")&pin-source=file:$(pkcs11_query_value "$pin_file")"
