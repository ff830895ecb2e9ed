#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Takes the Windows screenshot of the window after a good Write: the .exe under
# Wine on a virtual X server, its COM1 mapped to the simulated device's pty,
# Write clicked with xdotool. Fails when the Write does not end with the device
# holding the image, or when the window does not close afterwards.
#
#   tools/screenshot-wine.sh [WIN_BUILD_DIR] [BOOTSIM] [OUTPUT_PNG]
#
# WIN_BUILD_DIR defaults to build/windows, BOOTSIM to
# build/default/sim/veltra-bootsim, OUTPUT_PNG to docs/screenshot-wine.png.
# VELTRA_LOADER_EXE names another veltra-loader.exe to run (one unpacked from
# the .zip, say) instead of the build's.
# Uses $WINEPREFIX, or WIN_BUILD_DIR/wineprefix (made when missing). Shots of
# the idle window and of the window while writing go beside the output
# (screenshot-wine-idle.png, screenshot-wine-writing.png) when KEEP_ALL=1.
# Needs Wine, Xvfb, xdotool and ImageMagick's import.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/windows}
sim=${2:-$repo/build/default/sim/veltra-bootsim}
out=${3:-$repo/docs/screenshot-wine.png}
loader=${VELTRA_LOADER_EXE:-$build/ui/win32/veltra-loader.exe}
image=$repo/resources/picprog.hex
[[ -f $loader ]] || { echo "missing $loader: build the windows preset first" >&2; exit 2; }
[[ -x $sim ]] || { echo "missing $sim: build the default preset first" >&2; exit 2; }
for tool in wine wineserver Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

source "$repo/tools/wine-common.sh"
init_prefix

start_desktop_96dpi || exit 1

# 19,200 baud as a real line would take: the Write lasts long enough to be
# caught in the middle.
start_sim_on_com1 "$sim" --log --baud 19200 --timeout-s 120 --compare "$image" ||
  { echo "the simulator did not start" >&2; cat "$work/sim.err" >&2; exit 1; }

start_loader_window

shot() { import -window "$wid" "$1"; }
base=${out%.png}
mkdir -p "$(dirname "$out")"
[[ ${KEEP_ALL:-0} == 1 ]] && shot "$base-idle.png"

# The X window holds Wine's frame too: the client area starts below the title
# bar, inside the border. Its size at this dpi is known, so the frame is what
# is left over.
eval "$(xdotool getwindowgeometry --shell "$wid")"
client_w=$(( 307 * dpi / 120 ))
client_h=$(( 166 * dpi / 120 ))
border=$(( (WIDTH - client_w) / 2 ))
top=$(( HEIGHT - client_h - border ))
# The centre of Write (216, 96, 81 x 24 at 120 dpi).
x=$(( border + (216 * 2 + 81) * dpi / 240 ))
y=$(( top + (96 * 2 + 24) * dpi / 240 ))
# A click can be lost while a slow machine is still settling the new window:
# the device's first hello tells that the Write has started.
started=
for try in 1 2; do
  xdotool mousemove --window "$wid" "$x" "$y" click 1
  for _ in $(seq 150); do
    grep -q 'hello' "$work/sim.err" 2>/dev/null && { started=1; break; }
    sleep 0.1
  done
  [[ -n $started ]] && break
  echo "no hello 15 s after click $try on Write" >&2
done
[[ -n $started ]] || { echo "the Write did not start" >&2; cat "$work/loader.log" >&2; exit 1; }
# Park the pointer where it does not light up a button in the shots.
sleep 3
xdotool mousemove --window "$wid" 2 2
sleep 0.5
[[ ${KEEP_ALL:-0} == 1 ]] && shot "$base-writing.png"

# The simulator ends 200 ms after the end command; the loader's restart
# pulse is over 250 ms later.
wait_simulator_end 90 || exit 1
sleep 1
shot "$out"

# FAILED_OPEN_SHOT=PNG: then Write once more, now that the device has gone
# with its port: the open fails, its box is dismissed, and the window is
# taken as it is left (the status line must say what failed).
if [[ -n ${FAILED_OPEN_SHOT:-} ]]; then
  failed_open_shot "$FAILED_OPEN_SHOT"
fi

# Alt+F4 asks the window to close; the program must end by itself.
xdotool windowfocus "$wid" 2>/dev/null || true
xdotool key --window "$wid" alt+F4
for _ in $(seq 150); do kill -0 "$loader_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$loader_pid" 2>/dev/null; then
  echo "the window did not close on Alt+F4" >&2
  exit 1
fi
wait "$loader_pid" || { echo "the loader exited with an error" >&2; exit 1; }
echo "$out"
