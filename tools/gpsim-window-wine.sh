#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The desk's own path against the microcontroller: veltra-loader.exe under
# Wine on a virtual X server, its COM1 mapped to the pseudo-terminal of the
# gpsim bridge in front of our bootloader on a PIC16F877A. Write is clicked
# with the chip's supply off; once the window has set up the line and the
# wait for power-on has begun, the supply is switched on. The Write has ended
# when the written program toggles its pin; then the chip is halted and its
# program memory read back and compared with the image. Fails otherwise.
#
#   tools/gpsim-window-wine.sh WIN_BUILD_DIR LINUX_BUILD_DIR
#
# LINUX_BUILD_DIR holds firmware/veltra-boot-16f877a-19200.hex and
# sim/gpsim/libveltra-gpsim.so. VELTRA_LOADER_EXE names another
# veltra-loader.exe to run. Needs Wine, Xvfb, xdotool and gpsim.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?WIN_BUILD_DIR}" && pwd)
linux=$(cd "${2:?LINUX_BUILD_DIR}" && pwd)
loader=${VELTRA_LOADER_EXE:-$build/ui/win32/veltra-loader.exe}
image=$repo/resources/picprog.hex
fw=$linux/firmware/veltra-boot-16f877a-19200.hex
module=$linux/sim/gpsim/libveltra-gpsim.so
for f in "$loader" "$fw" "$module"; do
  [[ -f $f ]] || { echo "missing $f" >&2; exit 2; }
done
for tool in wine wineserver Xvfb xdotool gpsim; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

source "$repo/tools/wine-common.sh"
init_prefix
start_desktop_96dpi || exit 1

# The supply stays off until it is switched on below.
gdir=$work/gpsim
"$repo/tools/gpsim-device.sh" --hex "$fw" --dir "$gdir" --module "$module" --pace fast \
  --supply-at 100000000 >"$work/gpsim-device.log" 2>&1 &
gpsim_pid=$!
pids+=($gpsim_pid)
log=$gdir/bridge.log
for _ in $(seq 200); do grep -q ' pty /dev/' "$log" 2>/dev/null && break; sleep 0.05; done
tty=$(sed -n 's/.* pty \(\/dev\/[^ ]*\)$/\1/p' "$log" 2>/dev/null | head -n1)
[[ -n $tty ]] || { echo "the bridge gave no pseudo-terminal" >&2; cat "$work/gpsim-device.log" >&2; exit 1; }
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$tty" /f >/dev/null 2>&1
start_wine

start_loader_window

# Write's centre, from the window's design at 120 dpi (as screenshot-wine.sh).
eval "$(xdotool getwindowgeometry --shell "$wid")"
client_w=$(( 307 * dpi / 120 ))
client_h=$(( 166 * dpi / 120 ))
border=$(( (WIDTH - client_w) / 2 ))
top=$(( HEIGHT - client_h - border ))
x=$(( border + (216 * 2 + 81) * dpi / 240 ))
y=$(( top + (96 * 2 + 24) * dpi / 240 ))
# Who has the pseudo-terminal open: the Write's open adds Wine's server.
holders() { { find /proc/[0-9]*/fd -lname "$tty" 2>/dev/null || true; } | wc -l; }
before=$(holders)
started=
for try in 1 2; do
  xdotool mousemove --window "$wid" "$x" "$y" click 1
  for _ in $(seq 150); do
    (($(holders) > before)) && { started=1; break; }
    sleep 0.1
  done
  [[ -n $started ]] && break
done
[[ -n $started ]] || { echo "the Write did not open COM1" >&2; cat "$log" >&2; exit 1; }
# The reset pulse is 250 ms; then the hellos go unanswered for a while.
sleep 2
echo "supply on" >"$gdir/ctl"

# The written program runs once the end command is answered: its pin moves.
ended=
for _ in $(seq 1200); do
  if sed -n '/ supply 1 control$/,$p' "$log" | grep -q ' probe '; then ended=1; break; fi
  sleep 0.1
done
echo halt >"$gdir/ctl"
for _ in $(seq 300); do kill -0 "$gpsim_pid" 2>/dev/null || break; sleep 0.1; done
[[ -n $ended ]] || { echo "the Write did not end within 120 s" >&2; tail -n 20 "$log" >&2; exit 1; }

bad=$(rom_differences "$image" "$gdir/rom.txt")
((bad == 0)) || { echo "$bad program words differ from the image" >&2; exit 1; }

xdotool windowfocus "$wid" 2>/dev/null || true
xdotool key --window "$wid" alt+F4
for _ in $(seq 150); do kill -0 "$loader_pid" 2>/dev/null || break; sleep 0.1; done
echo "written: supply switched on after the wait began, program memory equals the image"
