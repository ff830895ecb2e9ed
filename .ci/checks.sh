# SPDX-License-Identifier: MIT
# Shared by the CI parts that report check by check (source it, do not run it):
#   checks_begin NAME   starts the clock and the tally of the part NAME
#   pass TEXT / fail TEXT   one PASS or FAIL line, counted
#   finish              prints the part's time and tally and exits, 0 only
#                       when nothing failed
checks_begin() {
  checks_part=$1
  checks_started=$(date +%s)
  passed=0
  failed=0
}
pass() { echo "PASS: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
finish() {
  echo "$checks_part part: $(($(date +%s) - checks_started)) s"
  echo "$passed passed, $failed failed"
  ((failed == 0))
  exit
}
