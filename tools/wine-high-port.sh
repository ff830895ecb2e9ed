#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A port above COM12 from the window, under Wine on a virtual X server: Wine's
# COM15 is mapped to the simulated device, the port is picked from the
# window's list with the keyboard (the list drops down, End, Enter), Write is
# pressed with Tab and Space, and the device must end up holding the image.
# Takes a shot of the dropped-down list on the way. Fails when COM15 is not
# in the command line's --list-ports, when the Write does not end with the
# device holding the image, or when COM15 is still listed after its mapping
# is removed.
#
#   tools/wine-high-port.sh [WIN_BUILD_DIR] [BOOTSIM] [OUTPUT_PNG]
#
# WIN_BUILD_DIR defaults to build/windows, BOOTSIM to
# build/default/sim/veltra-bootsim, OUTPUT_PNG to docs/screenshot-wine-ports.png.
# VELTRA_LOADER_EXE and VELTRA_CLI_EXE name other .exe files to run (the
# ones unpacked from the .zip, say). Uses $WINEPREFIX, or
# WIN_BUILD_DIR/wineprefix. Needs Wine, Xvfb, xdotool and ImageMagick.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/windows}
sim=${2:-$repo/build/default/sim/veltra-bootsim}
out=${3:-$repo/docs/screenshot-wine-ports.png}
loader=${VELTRA_LOADER_EXE:-$build/ui/win32/veltra-loader.exe}
cli=${VELTRA_CLI_EXE:-$build/cli/veltra-loader-cli.exe}
image=$repo/resources/picprog.hex
for f in "$loader" "$cli"; do
  [[ -f $f ]] || { echo "missing $f: build the windows preset first" >&2; exit 2; }
done
[[ -x $sim ]] || { echo "missing $sim: build the default preset first" >&2; exit 2; }

source "$repo/tools/wine-common.sh"
init_prefix
start_desktop_96dpi || exit 1

# An instant line and instant writes: the device has no speed of its own to
# differ from the window's 19,200, and the Write is quick.
start_simulator "$sim" --log --write-times instant --timeout-s 120 --compare "$image" ||
  { echo "the simulator did not start" >&2; cat "$work/sim.err" >&2; exit 1; }
wine reg add 'HKLM\Software\Wine\Ports' /v COM15 /d "$port" /f >/dev/null 2>&1
start_wine

listed() { timeout 60 wine "$cli" --list-ports 2>/dev/null | tr -d '\r' | awk '{print $1}'; }
listed | grep -qx COM15 || { echo "COM15 is not in --list-ports" >&2; exit 1; }

start_loader_window

# The port list has the focus at start. Dropping it down reads the ports
# again; COM15 is its last entry.
xdotool windowfocus "$wid" 2>/dev/null || true
xdotool key --window "$wid" alt+Down
sleep 1
xdotool key --window "$wid" End
sleep 1
eval "$(xdotool getwindowgeometry --shell "$wid")"
mkdir -p "$(dirname "$out")"
# The open list hangs below the window: take the screen around both.
import -window root -crop "${WIDTH}x$((HEIGHT + 120))+${X}+${Y}" +repage "$out"
xdotool key --window "$wid" Return
sleep 0.5
# Tab goes from the list to Write; Space presses it.
xdotool key --window "$wid" Tab
sleep 0.3
xdotool key --window "$wid" space
started=
for _ in $(seq 150); do
  grep -q 'hello' "$work/sim.err" 2>/dev/null && { started=1; break; }
  sleep 0.1
done
[[ -n $started ]] || { echo "no hello on COM15 after Write was pressed" >&2; cat "$work/loader.log" >&2; exit 1; }
wait_simulator_end 90 || exit 1

xdotool key --window "$wid" alt+F4
for _ in $(seq 150); do kill -0 "$loader_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$loader_pid" 2>/dev/null; then
  echo "the window did not close on Alt+F4" >&2
  exit 1
fi

# The mapping gone, the port goes from the list.
wine reg delete 'HKLM\Software\Wine\Ports' /v COM15 /f >/dev/null 2>&1
start_wine
if listed | grep -qx COM15; then
  echo "COM15 is still listed after its mapping was removed" >&2
  exit 1
fi
echo "$out"
