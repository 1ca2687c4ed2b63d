# shellcheck shell=sh
# Steps of a test script that runs as a sequence: each announced with
# "== STEP" and timed ("== STEP: done in N s"); a failure ends the script
# with "NAME: FAILED at: STEP (status N)" on standard error. Sourced by
# scripts/cross-test.sh and scripts/test-install.sh; never run, and not installed.
#
#   steps_start NAME   the script's name in its lines; the first step is
#                      "preparation", which is not announced
#   begin STEP         the step before it is done, STEP begins ("end": none)
#   fail TEXT          "NAME: TEXT" on standard error, and the script ends
#   steps_failed N     in the script's exit handler: with a status N other
#                      than 0, says at which step the script failed
# $started is when the script started, $step the step under way.

steps_start() {
  _steps_name=$1
  started=$(date +%s)
  step=preparation
  _steps_step_started=$started
}

begin() {
  _steps_now=$(date +%s)
  [ "$step" = preparation ] || echo "== $step: done in $((_steps_now - _steps_step_started)) s"
  step=$1
  _steps_step_started=$_steps_now
  [ "$step" = end ] || echo "== $step"
}

fail() {
  echo "$_steps_name: $*" >&2
  exit 1
}

steps_failed() {
  [ "$1" -eq 0 ] || echo "$_steps_name: FAILED at: $step (status $1)" >&2
}
