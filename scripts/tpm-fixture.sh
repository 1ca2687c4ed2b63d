#!/bin/sh
# A private simulated TPM 2.0 with what tpm2-pkcs11 needs around it, all of it
# inside one directory: no system service, nothing written outside DIR.
#
#   tpm-fixture.sh start DIR   starts, prints the settings (also in DIR/env)
#   tpm-fixture.sh stop DIR    ends every daemon that start left, by its PID;
#                              safe to run at any time, also after a failure
#
# start runs, each with its PID in DIR/<name>.pid and its log in DIR/<name>.log:
#   swtpm      the TPM simulator, state in DIR/tpm-state, on two free loopback
#              TCP ports (commands and control), powered on with startup-clear;
#   dbus       a private D-Bus session bus on the socket DIR/bus;
#   abrmd      tpm2-abrmd on that bus, the resource manager between the TPM
#              and its clients (tpm2-pkcs11 cannot create a token on a TPM
#              that it talks to directly: TPM_RC_OBJECT_MEMORY).
# DIR/env, to be sourced, exports:
#   DBUS_SESSION_BUS_ADDRESS   the private bus
#   TPM2_PKCS11_TCTI           how tpm2-pkcs11 reaches the TPM (through abrmd)
#   TPM2TOOLS_TCTI             the same for tpm2-tools
#   TPM2_PKCS11_STORE          tpm2-pkcs11's token database, DIR/pkcs11-store
#
# The simulated TPM allows 32 wrong authorizations before it locks out (the
# simulator's own default is 3), so that a test suite's deliberate wrong PINs
# cannot lock it; `tpm2_dictionarylockout -c` clears the counter.
set -eu
case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
# shellcheck source=scripts/lib.sh
. "$here/lib.sh"

die() {
  echo "tpm-fixture.sh: $*" >&2
  exit 1
}

usage() {
  echo "usage: $0 start|stop DIR" >&2
  exit 2
}

[ $# -eq 2 ] || usage
action=$1
case "$2" in
  /*) dir=$2 ;;
  *) dir=$(pwd)/$2 ;;
esac

# Daemons in the order they start; stop ends them in reverse.
daemons="swtpm dbus abrmd"

# The executable name each PID file must belong to, so that a PID reused by
# an unrelated process after a crash is never signalled.
comm_of() {
  case "$1" in
    swtpm) echo swtpm ;;
    dbus) echo dbus-daemon ;;
    abrmd) echo tpm2-abrmd ;;
  esac
}

# True while PID runs as the named program (a zombie no longer runs).
is_running() {
  [ -r "/proc/$1/stat" ] || return 1
  [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ] || return 1
  state=$(sed 's/^.*) \(.\).*$/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$state" != Z ]
}

stop_one() {
  pidfile=$dir/$1.pid
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  comm=$(comm_of "$1")
  case "$pid" in
    '' | *[!0-9]*) rm -f "$pidfile"; return 0 ;;
  esac
  if is_running "$pid" "$comm"; then
    kill -TERM "$pid" 2>/dev/null || true
    tries=0
    while is_running "$pid" "$comm" && [ $tries -lt 50 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
    if is_running "$pid" "$comm"; then
      echo "tpm-fixture.sh: $comm ($pid) ignored SIGTERM for 5 s, killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$pidfile"
}

stop_all() {
  for name in abrmd dbus swtpm; do
    stop_one "$name"
  done
  rm -f "$dir/bus"
}

# True when the host's package holds the library (named without folder).
has_library() {
  dpkg-query -L "$2:$(dpkg --print-architecture)" 2>/dev/null | grep -q "/$1\$"
}

check_prerequisites() {
  missing=
  for need in swtpm:swtpm dbus-daemon:dbus-daemon tpm2-abrmd:tpm2-abrmd \
              tpm2_getcap:tpm2-tools tpm2_dictionarylockout:tpm2-tools; do
    command -v "${need%%:*}" >/dev/null 2>&1 || missing="$missing ${need%%:*} (package ${need#*:});"
  done
  for need in libtss2-tcti-swtpm.so.0:libtss2-tcti-swtpm0 libtss2-tcti-tabrmd.so.0:libtss2-tcti-tabrmd0; do
    has_library "${need%%:*}" "${need#*:}" || missing="$missing ${need%%:*} (package ${need#*:});"
  done
  [ -z "$missing" ] ||
    die "cannot start the simulated TPM, missing:$missing run scripts/install-deps.sh tpm as root"
}

# D-Bus address value: bytes other than [-0-9A-Za-z_/.] as %XX.
dbus_escape() {
  percent_encode '-_/.' "$1"
}

# A random even port in 16384..32766, below the kernel's ephemeral ports
# (32768 up by default), which any outgoing connection may hold; the control
# port is the next one, as the swtpm TCTI expects.
random_port() {
  echo $(( ($(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 8192) * 2 + 16384 ))
}

start_swtpm() {
  mkdir -p "$dir/tpm-state"
  attempt=0
  while :; do
    attempt=$((attempt + 1))
    port=$(random_port)
    # swtpm binds its sockets before it daemonizes, so a port in use shows in
    # its exit status; it says why in its log.
    : >"$dir/swtpm.log"
    if swtpm socket --tpm2 --daemon \
        --tpmstate "dir=$dir/tpm-state" \
        --server "type=tcp,port=$port,bindaddr=127.0.0.1" \
        --ctrl "type=tcp,port=$((port + 1)),bindaddr=127.0.0.1" \
        --flags not-need-init,startup-clear \
        --pid "file=$dir/swtpm.pid" \
        --log "file=$dir/swtpm.log" 2>"$dir/swtpm.err"; then
      break
    fi
    if ! cat "$dir/swtpm.err" "$dir/swtpm.log" | grep -q 'in use' || [ $attempt -ge 20 ]; then
      cat "$dir/swtpm.err" "$dir/swtpm.log" >&2
      die "swtpm did not start (log: $dir/swtpm.log)"
    fi
  done
  rm -f "$dir/swtpm.err"
  tpm_port=$port
}

start_dbus() {
  rm -f "$dir/bus"
  dbus-daemon --session --address="$bus_address" --fork --nopidfile \
    --print-pid=1 >"$dir/dbus.pid" 2>"$dir/dbus.log" ||
    die "dbus-daemon did not start: $(cat "$dir/dbus.log")"
  # The PID is written when the daemon has forked; the socket follows.
  [ -s "$dir/dbus.pid" ] || die "dbus-daemon printed no PID"
}

start_abrmd() {
  DBUS_SESSION_BUS_ADDRESS=$bus_address \
    tpm2-abrmd --session --allow-root --tcti="swtpm:host=127.0.0.1,port=$tpm_port" \
    </dev/null >"$dir/abrmd.log" 2>&1 &
  echo $! >"$dir/abrmd.pid"
}

# Polls until the TPM answers through abrmd, or the deadline passes.
wait_for_tpm() {
  tries=0
  while ! tpm2_getcap properties-fixed >/dev/null 2>"$dir/getcap.err"; do
    is_running "$(cat "$dir/abrmd.pid")" tpm2-abrmd ||
      die "tpm2-abrmd ended: $(cat "$dir/abrmd.log")"
    tries=$((tries + 1))
    [ $tries -lt 100 ] || die "the TPM did not answer through tpm2-abrmd within 10 s: $(cat "$dir/getcap.err")"
    sleep 0.1
  done
  rm -f "$dir/getcap.err"
}

stop_on_failure() {
  [ "$1" -eq 0 ] || stop_all
}

case "$action" in
  stop)
    [ -d "$dir" ] || exit 0
    stop_all
    ;;
  start)
    check_prerequisites
    # The bus socket's path must fit a sockaddr_un.
    [ ${#dir} -le 100 ] || die "DIR is too long for a socket path (at most 100 bytes): $dir"
    bus_address="unix:path=$(dbus_escape "$dir/bus")"
    mkdir -p "$dir/pkcs11-store"
    for name in $daemons; do
      if [ -f "$dir/$name.pid" ] && is_running "$(cat "$dir/$name.pid")" "$(comm_of "$name")"; then
        die "a fixture already runs in $dir ($name, PID $(cat "$dir/$name.pid")); stop it first"
      fi
    done
    # A start that fails half-way ends what it started.
    at_exit stop_on_failure
    start_swtpm
    start_dbus
    start_abrmd
    export DBUS_SESSION_BUS_ADDRESS="$bus_address"
    export TPM2TOOLS_TCTI="tabrmd:bus_type=session"
    wait_for_tpm
    tpm2_dictionarylockout --setup-parameters --max-tries=32 >/dev/null ||
      die "could not set the dictionary-attack parameters"
    {
      echo "export DBUS_SESSION_BUS_ADDRESS=$(sh_quote "$bus_address")"
      echo "export TPM2_PKCS11_TCTI='tabrmd:bus_type=session'"
      echo "export TPM2TOOLS_TCTI='tabrmd:bus_type=session'"
      echo "export TPM2_PKCS11_STORE=$(sh_quote "$dir/pkcs11-store")"
    } >"$dir/env"
    cat "$dir/env"
    ;;
  *)
    usage
    ;;
esac
