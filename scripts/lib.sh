# shellcheck shell=sh
# Helpers shared by the scripts, sourced, never run: POSIX sh (dash), and
# only tools of every Debian system (od, awk). The scripts find it beside
# themselves, in the source tree as in the stand-in package
# (/usr/share/telematics-tools-standin):
#
#   case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
#   . "$here/lib.sh"
#
# Names that start with _lib_ are this file's own.

# sh_quote TEXT: TEXT single-quoted as one word for the shell, every byte as
# it is (newlines, trailing ones too, quotes, backslashes, any other byte);
# printed without a newline.
sh_quote() {
  _lib_rest=$1
  _lib_quoted=
  while :; do
    case $_lib_rest in
      *\'*)
        _lib_quoted=$_lib_quoted${_lib_rest%%\'*}\'\\\'\'
        _lib_rest=${_lib_rest#*\'}
        ;;
      *) break ;;
    esac
  done
  printf "'%s'" "$_lib_quoted$_lib_rest"
}

# percent_encode SAFE TEXT: TEXT with every byte that is neither an ASCII
# letter or digit nor one of the characters of SAFE written as %XX (two
# upper-case hex digits); printed without a newline.
percent_encode() {
  printf '%s' "$2" | od -An -v -tx1 | _lib_safe=$1 LC_ALL=C awk '
    BEGIN {
      safe = ENVIRON["_lib_safe"]
      for (i = 0; i < 256; i++) code[sprintf("%02x", i)] = i
    }
    {
      for (f = 1; f <= NF; f++) {
        c = code[$f]
        if ((c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) ||
            (c < 128 && index(safe, sprintf("%c", c)) > 0))
          printf "%c", c
        else
          printf "%%%s", toupper($f)
      }
    }'
}

# A value in a PKCS#11 URI (RFC 7512), e.g. a token label or a module's path.
# Every byte but RFC 3986's unreserved characters is percent-encoded: that
# is always allowed, and it leaves nothing that could end the value (";" in
# the path, "&" in the query) or be read as an escape ("%").
#   pkcs11_path_value TEXT    an attribute value of the path part
#   pkcs11_query_value TEXT   one of the query part (module-path, the path
#                             of pin-source=file:...), which may also hold
#                             "/" as it is
pkcs11_path_value() {
  percent_encode '-._~' "$1"
}
pkcs11_query_value() {
  percent_encode '-._~/' "$1"
}

# at_exit FUNCTION: FUNCTION STATUS runs once when the script ends, however
# it ends: exit (set -e included) with that status, or HUP, INT or TERM
# (STATUS 128 + the signal's number), for which a shell runs no EXIT trap.
# After a signal the script then ends by that same signal, so that whoever
# started it sees how it ended. A signal that comes while a command runs in
# the foreground takes effect when that command has ended; a terminal's INT
# or QUIT reaches the command as well.
at_exit() {
  _lib_at_exit=$1
  _lib_status=0
  trap '_lib_status=$?; trap - EXIT; "$_lib_at_exit" "$_lib_status"; exit "$_lib_status"' EXIT
  trap '_lib_end_by_signal HUP 129' HUP
  trap '_lib_end_by_signal INT 130' INT
  trap '_lib_end_by_signal TERM 143' TERM
}
_lib_end_by_signal() {
  trap - EXIT HUP INT TERM
  "$_lib_at_exit" "$2"
  kill -s "$1" "$$"
  # Only when the signal was ignored when the script started (a background
  # job's INT): a trap cannot undo that.
  exit "$2"
}
