#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The window's program before its window: --help and --version without a
# display, a command line it cannot take (exit 2, the reason and where to
# look), and a start without a display (one line, exit 1, no abort).
#   qt_main_test.sh PATH/TO/veltra-loader
set -uo pipefail
loader=$1
failed=0
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

# expect STATUS STDOUT-PATTERN STDERR-TEXT -- ARGS...: stderr must equal the
# text exactly (empty: nothing at all), stdout must match the pattern.
expect() {
  local status=$1 outPattern=$2 errText=$3
  shift 4
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$loader" "$@" >"$out" 2>"$err"
  local got=$? bad=0
  [[ $got == "$status" ]] || bad=1
  [[ "$(cat "$err")" == "$errText" ]] || bad=1
  if [[ -n $outPattern ]]; then grep -qE "$outPattern" "$out" || bad=1; else [[ ! -s $out ]] || bad=1; fi
  if ((bad)); then
    echo "FAIL: veltra-loader $*: status $got (want $status)"
    echo "  stdout: $(head -c 300 "$out")"
    echo "  stderr: $(cat "$err")"
    failed=1
  fi
}

try="Try 'veltra-loader --help'."
expect 0 '^veltra-loader [0-9]+\.[0-9]+\.[0-9]+$' "" -- --version
expect 0 '^Usage: veltra-loader \[OPTION\]\.\.\. \[PORT\]' "" -- --help
expect 0 '^Usage: veltra-loader' "" -- -h /dev/ttyUSB0
expect 2 '' "veltra-loader: Unknown option 'bogus'."$'\n'"$try" -- --bogus /dev/ttyUSB0
expect 2 '' "veltra-loader: only one PORT may be given"$'\n'"$try" -- /dev/ttyUSB0 /dev/ttyUSB1
expect 2 '' "veltra-loader: Missing value after '-platform'."$'\n'"$try" -- -platform
expect 1 '' "veltra-loader: no display could be opened (DISPLAY is not set)" -- /dev/ttyUSB0
# Qt's own options pass the parser; an unreachable display is the same one line.
env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:97 "$loader" -style Fusion >"$out" 2>"$err"
got=$?
if [[ $got != 1 || "$(cat "$err")" != "veltra-loader: no display could be opened (DISPLAY=:97)" ]]; then
  echo "FAIL: DISPLAY=:97 veltra-loader -style Fusion: status $got: $(cat "$err")"
  failed=1
fi
exit $failed
