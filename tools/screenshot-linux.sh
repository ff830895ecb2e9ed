#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Takes the Linux screenshot of the window after a good Write: the loader and
# the simulated device under a virtual X server, Write clicked with xdotool.
#
#   tools/screenshot-linux.sh [BUILD_DIR] [OUTPUT_PNG]
#
# BUILD_DIR defaults to build/default, OUTPUT_PNG to docs/screenshot-linux.png.
# The port picked is a long by-id style link to the simulator's
# pseudo-terminal. A shot of the port list opened goes beside the output
# (screenshot-linux-ports.png); shots of the idle window and of the window
# while writing go there too (screenshot-linux-idle.png,
# screenshot-linux-writing.png) when KEEP_ALL=1. Needs Xvfb, xdotool and
# ImageMagick's import and convert; uses openbox for a title bar when it is
# installed.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/default}
out=${2:-$repo/docs/screenshot-linux.png}
loader=$build/ui/qt/veltra-loader
sim=$build/sim/veltra-bootsim
for exe in "$loader" "$sim"; do
  [[ -x $exe ]] || { echo "missing $exe: build it first" >&2; exit 2; }
done
for tool in Xvfb xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

source "$repo/tools/x-session.sh"

# A 96-dpi screen, the common desktop: the window comes out at 0.8 of its
# 120-dpi design.
dpi=96
# A black root, which the shot of the open list is trimmed of.
start_xvfb 800x600 -dpi "$dpi" -br || exit 1

if command -v openbox >/dev/null; then
  openbox >"$work/openbox.log" 2>&1 &
  pids+=($!)
  sleep 1
fi

# 19,200 baud as a real line would take: the Write lasts long enough to be
# caught in the middle.
start_simulator "$sim" --baud 19200 --timeout-s 60 ||
  { echo "the simulator gave no port" >&2; cat "$work/sim.err" >&2; exit 1; }

# The name a USB adapter's port goes by, as udev makes it.
mkdir -p "$work/serial/by-id"
link=$work/serial/by-id/usb-Veltra_Simulated_Bootloader_VSB000001-if00-port0
ln -s "$port" "$link"

"$loader" "$link" >"$work/loader.log" 2>&1 &
pids+=($!)
wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^Veltra Loader ver') || { echo "the window did not appear" >&2; exit 1; }
sleep 1

shot() { import -frame -window "$wid" "$1"; }
base=${out%.png}
[[ ${KEEP_ALL:-0} == 1 ]] && shot "$base-idle.png"

# The port list opened by its arrow (the right end of the list, 216, 64,
# 81 x 24 at 120 dpi). The open list is a window of its own and may reach
# past the main one: the whole screen is taken and trimmed to what is on it.
xdotool mousemove --window "$wid" $(( (216 + 81 - 8) * dpi / 120 )) $(( (64 + 12) * dpi / 120 )) click 1
sleep 1
xdotool mousemove 0 0
sleep 0.5
import -window root "$work/screen.png"
convert "$work/screen.png" -trim +repage "$base-ports.png"
xdotool key Escape
sleep 0.5

# The centre of Write (216, 96, 81 x 24 at 120 dpi), in the window's pixels.
x=$(( (216 * 2 + 81) * dpi / 240 ))
y=$(( (96 * 2 + 24) * dpi / 240 ))
xdotool mousemove --window "$wid" "$x" "$y" click 1
# Park the pointer where it does not light up a button in the shots.
sleep 3
xdotool mousemove --window "$wid" 2 2
sleep 0.5
[[ ${KEEP_ALL:-0} == 1 ]] && shot "$base-writing.png"

# The simulator ends 200 ms after the end command; the loader's restart
# pulse is over 250 ms later.
wait_simulator_end 60 || exit 1
sleep 1
shot "$out"
echo "$out"

# FAILED_OPEN_SHOT=PNG: then Write once more, now that the device has gone
# with its port: the open fails, its box is dismissed, and the window is
# taken as it is left (the status line must say what failed).
if [[ -n ${FAILED_OPEN_SHOT:-} ]]; then
  failed_open_shot "$FAILED_OPEN_SHOT"
fi
