#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Takes the Linux screenshot of the window after a good Write: the loader and
# the simulated device under a virtual X server, Write clicked with xdotool.
#
#   tools/screenshot-linux.sh [BUILD_DIR] [OUTPUT_PNG]
#
# BUILD_DIR defaults to build/default, OUTPUT_PNG to docs/screenshot-linux.png.
# Shots of the idle window and of the window while writing go beside the
# output (screenshot-linux-idle.png, screenshot-linux-writing.png) when
# KEEP_ALL=1. Needs Xvfb, xdotool and ImageMagick's import; uses openbox for a
# title bar when it is installed.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/default}
out=${2:-$repo/docs/screenshot-linux.png}
loader=$build/ui/qt/veltra-loader
sim=$build/sim/veltra-bootsim
for exe in "$loader" "$sim"; do
  [[ -x $exe ]] || { echo "missing $exe: build it first" >&2; exit 2; }
done
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

source "$repo/tools/x-session.sh"

# A 96-dpi screen, the common desktop: the window comes out at 0.8 of its
# 120-dpi design.
dpi=96
start_xvfb 800x600 -dpi "$dpi" || exit 1

if command -v openbox >/dev/null; then
  openbox >"$work/openbox.log" 2>&1 &
  pids+=($!)
  sleep 1
fi

# 19,200 baud as a real line would take: the Write lasts long enough to be
# caught in the middle.
start_simulator "$sim" --baud 19200 --timeout-s 60 ||
  { echo "the simulator gave no port" >&2; cat "$work/sim.err" >&2; exit 1; }

"$loader" "$port" >"$work/loader.log" 2>&1 &
pids+=($!)
wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^Veltra Loader ver') || { echo "the window did not appear" >&2; exit 1; }
sleep 1

shot() { import -frame -window "$wid" "$1"; }
base=${out%.png}
[[ ${KEEP_ALL:-0} == 1 ]] && shot "$base-idle.png"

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
