#!/bin/sh
# The steps of the LAVA test definition lava/vaultcrypt-probe.yaml, run by
# LAVA's test shell on the board from the repository's top folder, with
# lava-test-case on PATH. Its settings come from the definition's
# parameters: STORE, PROVISION, WORK, SETTINGS, RUNNER_COMMAND.
#
# LAVA test cases, in this order:
#   settings       (SETTINGS set only) the file is there, and was read
#   provision      (PROVISION=true only) the stand-in package's
#                  provision-dev-store.sh made STORE and WORK
#   freezeBUS      freezeBUS ran RUNNER_COMMAND with CAN access locked:
#                  both exited with 0
#   one per check of the harness, from its JUnit report
#                  (scripts/junit-to-lava.sh): certificate_0 ... OAEP
#   junit-report   the harness wrote a JUnit report that could be read
# Exits with 0 once the cases are reported, whatever their results: a
# failing step would end the definition's run.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$top/scripts/lib.sh"

store=${STORE-/var/lib/vaultcrypt}
work=${WORK-/root/vaultcrypt-work}
standin=/usr/share/telematics-tools-standin

# report_case NAME COMMAND...: the case NAME passes when COMMAND exits
# with 0.
report_case() {
  name=$1
  shift
  if "$@"; then
    lava-test-case "$name" --result pass
  else
    lava-test-case "$name" --result fail
  fi
}

if [ -n "${SETTINGS-}" ]; then
  report_case settings [ -f "$SETTINGS" ]
  # shellcheck disable=SC1090 # the farm's file
  [ ! -f "$SETTINGS" ] || . "$SETTINGS"
fi
if [ "${PROVISION-true}" = true ]; then
  report_case provision "$standin/provision-dev-store.sh" "$store" "$work"
fi

scratch=$(mktemp -d)
cleanup() {
  rm -rf "$scratch"
}
at_exit cleanup

# The command's exit status, kept in a file: freezeBUS's own tells whether
# the unlock succeeded. A line break ends a comment that the command may
# end in.
status=$scratch/command-status
runner=0
freezeBUS "(${RUNNER_COMMAND-true}
); echo \$? >$(sh_quote "$status")" || runner=$?
command=$(cat "$status" 2>/dev/null || echo "none")
echo "freezeBUS: exit status $runner, the command's $command"
report_case freezeBUS [ "$runner:$command" = 0:0 ]

report=$scratch/report.xml
(cd "$work" && VAULTCRYPT_STORE=$store VAULTCRYPT_PROBE_JUNIT=$report exec VaultCryptoProbe_Suite key.der cert.der)
report_case junit-report "$top/scripts/junit-to-lava.sh" "$report"
