# SPDX-License-Identifier: MIT
# Shared by .ci/wine.sh and the tools/*-wine.sh scripts (source it, do not
# run it): a private Wine prefix, the simulated device on Wine's COM1, the
# loader's window, and a chip's program memory held against the image; the
# virtual X server and the rest come from tools/x-session.sh. Expects $build
# (the Windows build folder) to be set.

export WINEPREFIX=${WINEPREFIX:-$build/wineprefix}
export WINEDEBUG=-all
# No Mono or Gecko: the loader needs neither, and their installers would ask.
export WINEDLLOVERRIDES="mscoree=;mshtml="

source "$(dirname "${BASH_SOURCE[0]}")/x-session.sh"
session_stop_more() { wineserver -k 2>/dev/null || true; }

# The prefix's server is started on its own and kept up, so that the programs
# that follow do not each start and stop it, and the services it starts do
# not hold a caller's output pipes (ctest's, say) open.
start_wine() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  wineserver -p >/dev/null 2>&1 </dev/null
  wine cmd /c exit >/dev/null 2>&1 </dev/null || true
}

# Makes the prefix on first use. Debian's Wine leaves its own fonts (MS Sans
# Serif, Tahoma, Marlett for the title bar's buttons) out of it; without them
# other fonts stand in and the close button shows a letter "r".
init_prefix() {
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    mkdir -p "$WINEPREFIX"
    timeout 180 wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; return 1; }
  fi
  local fonts=$WINEPREFIX/drive_c/windows/Fonts f
  mkdir -p "$fonts"
  for f in /usr/share/wine/fonts/*; do
    [[ -e $fonts/$(basename "$f") ]] || cp "$f" "$fonts/"
  done
}

# start_sim_on_com1 SIM [OPTION]...: starts the simulated device and maps
# Wine's COM1 to its pseudo-terminal; sets sim_pid and port.
start_sim_on_com1() {
  start_simulator "$@" || return 1
  # Wine's serial driver opens the device COM1 is mapped to; the mapping is
  # read when the prefix's server starts.
  wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$port" /f >/dev/null 2>&1 || return 1
  start_wine
}

# Starts $loader (the window's .exe) under Wine and waits for its window:
# $wid is the window, $loader_pid its process (in $pids, stopped at the end).
start_loader_window() {
  wine "$loader" >"$work/loader.log" 2>&1 &
  loader_pid=$!
  pids+=($loader_pid)
  wid=
  for _ in $(seq 300); do
    wid=$(xdotool search --onlyvisible --name '^Veltra Loader ver' 2>/dev/null | head -n1 || true)
    [[ -n $wid ]] && break
    sleep 0.1
  done
  [[ -n $wid ]] || { echo "the window did not appear" >&2; cat "$work/loader.log" >&2; exit 1; }
  sleep 1
}

# A 96-dpi screen, the common desktop, on a virtual X server of 800x600: the
# window comes out at 0.8 of its 120-dpi design. Wine draws the title bar
# itself, as Windows would, since the virtual screen has no window manager.
# Sets $dpi; needs the prefix (init_prefix).
start_desktop_96dpi() {
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
  dpi=96
  start_xvfb 800x600
}

# Words of the chip's program memory (ROM_TXT, one "ADDR WORD" a line, as
# tools/gpsim-device.sh leaves it) that differ from the Intel HEX IMAGE
# outside the bootloader's own (0x0000-0x0003, 0x1E00-0x1FFF), and the
# image's first four words where it moves them (0x1E04). Prints the count.
rom_differences() {
  local image=$1
  local -A img=() rom=()
  local line n a i w v bad=0
  while IFS= read -r line; do
    line=${line%$'\r'}
    [[ ${line:7:2} == 00 ]] || continue
    n=$((16#${line:1:2})) a=$((16#${line:3:4}))
    for ((i = 0; i + 1 < n; i += 2)); do
      img[$(((a + i) / 2))]=$((16#${line:$((11 + 2 * i)):2}${line:$((9 + 2 * i)):2}))
    done
  done <"$image"
  while read -r w v; do rom[$((16#$w))]=$((16#$v)); done <"$2"
  for ((w = 4; w < 0x1E00; w++)); do
    [[ ${rom[$w]:-x} == "${img[$w]:-16383}" ]] || bad=$((bad + 1))
  done
  for ((i = 0; i < 4; i++)); do
    [[ ${rom[$((0x1E04 + i))]:-x} == "${img[$i]:-16383}" ]] || bad=$((bad + 1))
  done
  echo "$bad"
}
