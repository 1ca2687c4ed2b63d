#!/bin/sh
# Turns each test case of a JUnit XML report (the harness's
# VAULTCRYPT_PROBE_JUNIT report) into a LAVA test case: one call of
# lava-test-case NAME --result pass|fail|skip, in the report's order. For a
# LAVA test shell on a board; POSIX sh and awk only, which every board has.
#
#   junit-to-lava.sh REPORT
#
# A case with a <failure> or an <error> is fail, one with <skipped> skip,
# any other pass. Before each call one line on standard output names the
# case and its result, with the reason of a fail or skip (the message of
# the first <failure>, <error> or <skipped>) and the case's name in the
# report where the LAVA name differs from it, so that the job's log keeps
# them beside the result: LAVA's results hold no text.
#
# LAVA's name of a case: its name in the report, each run of characters
# other than ASCII letters, digits, ".", "-" and "_" made one "_" (LAVA
# takes a blank as the end of the name and a "/" as a folder), without
# leading ".", "-" or "_" and trailing "_"; "case" when nothing is left. A
# name longer than 100 bytes (what a LAVA server keeps) is cut to 91 and
# ends in "-" and 8 hex digits of a checksum of the whole name. A name that
# an earlier case of the report already got gets "_2", "_3" and so on. So
# the same report gives the same names: "certificate 0" is certificate_0.
# In what the line shows of the report's text, each control character is a
# blank and "<" is "&lt;", so that no text of the report can pass for a LAVA
# signal.
#
# Exit status: 0 when every case of the report was passed on to LAVA (a
# report without cases passes none on, and says so on standard error); 1
# when REPORT cannot be read or is not a JUnit report (no <testsuite> or
# <testsuites>, or it ends inside a tag, a comment or a test case), with one
# line on standard error and no case passed on; 2 for a wrong command line.
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 REPORT" >&2
  exit 2
fi
report=$1
if [ ! -f "$report" ] || [ ! -r "$report" ]; then
  echo "junit-to-lava.sh: cannot read the report $report" >&2
  exit 1
fi

# One line per case, its fields separated by the control character US
# (which printable text has none of): the result, the LAVA name, the reason
# and the case's name in the report; the first line is "ok" and the number
# of cases, or "error" and what is wrong. The whole report is read before
# any case is passed on.
us=$(printf '\037')
status=0
cases=$(LC_ALL=C awk -v us="$us" '
  BEGIN {
    RS = "<"
    for (i = 1; i < 256; i++) ord[sprintf("%c", i)] = i
    entity["amp"] = "&"; entity["lt"] = "<"; entity["gt"] = ">"
    entity["quot"] = "\""; entity["apos"] = "\047"
  }

  # The UTF-8 bytes of a character reference.
  function utf8(code) {
    if (code < 128) return sprintf("%c", code)
    if (code < 2048) return sprintf("%c%c", 192 + int(code / 64), 128 + code % 64)
    if (code < 65536)
      return sprintf("%c%c%c", 224 + int(code / 4096), 128 + int(code / 64) % 64, 128 + code % 64)
    return sprintf("%c%c%c%c", 240 + int(code / 262144), 128 + int(code / 4096) % 64,
                   128 + int(code / 64) % 64, 128 + code % 64)
  }
  function hex_value(digits,   value, i) {
    value = 0
    for (i = 1; i <= length(digits); i++)
      value = value * 16 + index("0123456789abcdef", tolower(substr(digits, i, 1))) - 1
    return value
  }
  # Text with its entity and character references replaced; an unknown
  # reference stays as it is.
  function decoded(text,   out, ref, name, code) {
    out = ""
    while (match(text, /&#?[A-Za-z0-9]+;/)) {
      ref = substr(text, RSTART, RLENGTH)
      name = substr(ref, 2, RLENGTH - 2)
      out = out substr(text, 1, RSTART - 1)
      if (name ~ /^#[0-9]+$/) code = substr(name, 2) + 0
      else if (name ~ /^#[xX][0-9A-Fa-f]+$/) code = hex_value(substr(name, 3))
      else code = -1
      if (code > 0 && code < 1114112) out = out utf8(code)
      else if (name in entity) out = out entity[name]
      else out = out ref
      text = substr(text, RSTART + RLENGTH)
    }
    return out text
  }
  # Text as a line shows it: no control character, no "<".
  function printable(text) {
    gsub(/[\001-\037\177]/, " ", text)
    gsub(/</, "\\&lt;", text)
    return text
  }
  # The value of the attribute name in the text of a start tag; "" when it
  # has none.
  function attribute(tag, name,   rest, pair, key, value) {
    rest = tag
    while (match(rest, /[A-Za-z_:][-A-Za-z0-9_:.]*[ \t\r\n]*=[ \t\r\n]*("[^"]*"|\047[^\047]*\047)/)) {
      pair = substr(rest, RSTART, RLENGTH)
      rest = substr(rest, RSTART + RLENGTH)
      key = pair
      sub(/[ \t\r\n]*=.*/, "", key)
      if (key != name) continue
      value = pair
      sub(/^[^=]*=[ \t\r\n]*/, "", value)
      return decoded(substr(value, 2, length(value) - 2))
    }
    return ""
  }
  function checksum(text,   sum, i) {
    sum = 0
    for (i = 1; i <= length(text); i++) sum = (sum * 31 + ord[substr(text, i, 1)]) % 2147483647
    return sprintf("%08x", sum)
  }
  function lava_name(name,   id, base, n, suffix) {
    id = name
    gsub(/[^A-Za-z0-9._-]+/, "_", id)
    sub(/^[-._]+/, "", id)
    sub(/_+$/, "", id)
    if (id == "") id = "case"
    if (length(id) > 100) id = substr(id, 1, 91) "-" checksum(name)
    base = id
    for (n = 2; id in taken; n++) {
      suffix = "_" n
      id = substr(base, 1, 100 - length(suffix)) suffix
    }
    taken[id] = 1
    return id
  }
  function case_done() {
    count++
    line[count] = result us lava_name(name) us printable(reason) us printable(name)
    in_case = 0
  }
  function broken(what) {
    print "error" us what
    failed = 1
    exit 1
  }

  NR == 1 { next } # what stands before the first tag
  in_comment { if (index($0, "-->")) in_comment = 0; next }
  in_cdata { if (index($0, "]]>")) in_cdata = 0; next }
  /^!--/ { if (!index(substr($0, 4), "-->")) in_comment = 1; next }
  /^!\[CDATA\[/ { if (!index($0, "]]>")) in_cdata = 1; next }
  /^[?!]/ { next }
  {
    # The tag: up to the first ">" outside a quoted attribute value.
    if (!match($0, /^[^>"\047]*("[^"]*"[^>"\047]*|\047[^\047]*\047[^>"\047]*)*>/))
      broken("it ends inside a tag")
    tag = substr($0, 1, RLENGTH - 1)
    element = tag
    sub(/[ \t\r\n\/].*/, "", element)
  }
  /^\// {
    if (tag ~ /^\/testcase[ \t\r\n]*$/ && in_case) case_done()
    next
  }
  element == "testsuites" || element == "testsuite" { junit = 1; next }
  element == "testcase" {
    in_case = 1
    name = attribute(tag, "name")
    result = "pass"
    reason = ""
    if (tag ~ /\/[ \t\r\n]*$/) case_done()
    next
  }
  in_case && (element == "failure" || element == "error") {
    if (result != "fail") reason = attribute(tag, "message")
    result = "fail"
    next
  }
  in_case && element == "skipped" {
    if (result == "pass") {
      result = "skip"
      reason = attribute(tag, "message")
    }
    next
  }
  END {
    if (failed) exit 1
    if (in_comment || in_cdata) broken("it ends inside a comment or a CDATA section")
    if (!junit) broken("it has no <testsuite> or <testsuites>")
    if (in_case) broken("it ends inside a test case")
    print "ok" us count + 0
    for (i = 1; i <= count; i++) print line[i]
  }
' "$report") || status=$?
case $status:$cases in
  0:ok"$us"*) ;;
  *)
    echo "junit-to-lava.sh: $report is not a JUnit report that can be read: ${cases#error"$us"}" >&2
    exit 1
    ;;
esac

while IFS=$us read -r result name reason original; do
  if [ "$result" = ok ]; then
    [ "$name" -gt 0 ] || echo "junit-to-lava.sh: $report holds no test case" >&2
    continue
  fi
  line="$name: $result"
  [ -z "$reason" ] || line="$line: $reason"
  [ "$original" = "$name" ] || line="$line (in the report: \"$original\")"
  printf '%s\n' "$line"
  lava-test-case "$name" --result "$result"
done <<EOF
$cases
EOF
