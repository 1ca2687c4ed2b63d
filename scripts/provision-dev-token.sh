#!/bin/sh
# Makes a SoftHSM2 token from a development key store, so that the stand-in
# key-store library and the harness can be run against a real PKCS#11 token.
#
#   provision-dev-token.sh STORE_DIR HSM_DIR [LABEL] [PIN]
#
# STORE_DIR is a store as provision-dev-store.sh makes it (certs/0..2.der,
# keys/0.der). HSM_DIR gets a SoftHSM2 configuration of its own
# (HSM_DIR/softhsm2.conf, tokens in HSM_DIR/tokens; forked children reset the
# module's state) and the token LABEL (default: vaultcrypt-dev) holding
#   the private key of key id 0   CKA_ID 00, private, sensitive, not extractable
#   certificates 0, 1, 2          CKA_ID 00, 01, 02
# A token of that label in HSM_DIR is replaced. The user PIN is PIN, or a
# random one when none is given (better: a PIN on the command line can be
# seen by other users); it is written to HSM_DIR/LABEL.pin (mode 0600), which
# the printed URI names as its pin-source. The security officer's PIN is
# random and forgotten: the token of a development store is made anew rather
# than administered. Only stock tools touch the token: softhsm2-util and
# OpenSC's pkcs11-tool, which get the PINs through their environment.
#
# Prints, for the shell (eval "$(provision-dev-token.sh ...)"):
#   export SOFTHSM2_CONF='HSM_DIR/softhsm2.conf'
#   export VAULTCRYPT_STORE='pkcs11:token=LABEL?module-path=...&pin-source=file:...'
# The SoftHSM2 module is $SOFTHSM2_MODULE, or the system's.
set -eu
case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
# shellcheck source=scripts/lib.sh
. "$here/lib.sh"

usage() {
  echo "usage: $0 STORE_DIR HSM_DIR [LABEL] [PIN]" >&2
  exit 2
}
if [ $# -lt 2 ] || [ $# -gt 4 ]; then
  usage
fi
store=$1
hsm=$2
label=${3:-vaultcrypt-dev}

# Token labels are at most 32 bytes; this script keeps to characters that a
# URI and the tools take as they are.
case "$label" in
  '' | *[!A-Za-z0-9._-]*) echo "$0: LABEL may hold only A-Z a-z 0-9 . _ -" >&2; exit 2 ;;
esac
[ ${#label} -le 32 ] || { echo "$0: LABEL is longer than 32 characters" >&2; exit 2; }
for file in certs/0.der certs/1.der certs/2.der keys/0.der; do
  [ -r "$store/$file" ] || { echo "$0: $store/$file is missing" >&2; exit 1; }
done

module=${SOFTHSM2_MODULE-}
if [ -z "$module" ]; then
  for candidate in "/usr/lib/$(gcc -dumpmachine 2>/dev/null || echo none)/softhsm/libsofthsm2.so" \
                   /usr/lib/softhsm/libsofthsm2.so; do
    if [ -f "$candidate" ]; then
      module=$candidate
      break
    fi
  done
fi
if [ -z "$module" ] || [ ! -f "$module" ]; then
  echo "$0: no SoftHSM2 module (install softhsm2 or set SOFTHSM2_MODULE)" >&2
  exit 1
fi

umask 077
mkdir -p "$hsm/tokens"
hsm=$(cd "$hsm" && pwd)
conf=$hsm/softhsm2.conf
cat >"$conf" <<CONF
# SoftHSM2 configuration of this development token directory.
directories.tokendir = $hsm/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
library.reset_on_fork = true
CONF
export SOFTHSM2_CONF="$conf"

log=
remove_log() {
  [ -z "$log" ] || rm -f "$log"
}
at_exit remove_log
log=$(mktemp)
# Runs a tool; its chatter is shown only when it fails.
quiet() {
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "$0: failed: $1" >&2
    exit 1
  fi
}

random_pin() {
  od -An -N16 -tx1 /dev/urandom | tr -d ' \n'
}
SO_PIN=$(random_pin)
if [ $# -ge 4 ]; then
  USER_PIN=$4
else
  USER_PIN=$(random_pin)
fi
[ ${#USER_PIN} -ge 4 ] || { echo "$0: PIN must have at least 4 characters" >&2; exit 2; }
export SO_PIN USER_PIN

# Every token of that label goes: a token left over from an interrupted run
# would make the label ambiguous.
labels() {
  softhsm2-util --show-slots 2>/dev/null | sed -n 's/^ *Label: *\(.*[^ ]\) *$/\1/p'
}
while labels | grep -qxF "$label"; do
  quiet softhsm2-util --delete-token --token "$label"
done

# The module always offers one slot with an uninitialized token.
free_slot=$(pkcs11-tool --module "$module" --list-slots 2>/dev/null | awk '
  /^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { id = $3; gsub(/[():]/, "", id) }
  /token state: *uninitialized/ && id != "" { print id; exit }')
[ -n "$free_slot" ] || { echo "$0: the module offers no free slot" >&2; exit 1; }

p11() {
  quiet pkcs11-tool --module "$module" "$@"
}
p11 --slot "$free_slot" --init-token --label "$label" --so-pin env:SO_PIN
p11 --token-label "$label" --login --login-type so --so-pin env:SO_PIN --init-pin --new-pin env:USER_PIN
p11 --token-label "$label" --login --pin env:USER_PIN --write-object "$store/keys/0.der" --type privkey \
  --id 00 --label "key 0" --private --sensitive --usage-sign --usage-decrypt
for id in 0 1 2; do
  p11 --token-label "$label" --login --pin env:USER_PIN --write-object "$store/certs/$id.der" --type cert \
    --id "0$id" --label "certificate $id"
done

pin_file=$hsm/$label.pin
printf '%s\n' "$USER_PIN" >"$pin_file"
chmod 0600 "$pin_file"
unset SO_PIN USER_PIN

uri="pkcs11:token=$(pkcs11_path_value "$label")?module-path=$(pkcs11_query_value "$module")&pin-source=file:$(pkcs11_query_value "$pin_file")"
echo "export SOFTHSM2_CONF=$(sh_quote "$conf")"
echo "export VAULTCRYPT_STORE=$(sh_quote "$uri")"
