# Shared by .ci/wine.sh and tools/screenshot-wine.sh (source it, do not run it):
# a private Wine prefix, a virtual X server, and the simulated device on
# Wine's COM1. Expects $build (the Windows build folder) to be set.

export WINEPREFIX=${WINEPREFIX:-$build/wineprefix}
export WINEDEBUG=-all
# No Mono or Gecko: the loader needs neither, and their installers would ask.
export WINEDLLOVERRIDES="mscoree=;mshtml="

work=$(mktemp -d)
pids=()
wine_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap wine_cleanup EXIT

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

# start_xvfb WxH: a virtual screen of that size; exports DISPLAY.
start_xvfb() {
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  exec 3>&-
  for _ in $(seq 300); do [[ -s $work/display ]] && break; sleep 0.1; done
  [[ -s $work/display ]] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; return 1; }
  export DISPLAY=:$(head -n1 "$work/display")
}

# start_sim_on_com1 SIM [OPTION]...: starts the simulated device and maps
# Wine's COM1 to its pseudo-terminal; sets sim_pid and port.
start_sim_on_com1() {
  local sim=$1
  shift
  : >"$work/sim.out"
  "$sim" "$@" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  pids+=($sim_pid)
  for _ in $(seq 300); do grep -q '^PORT ' "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^PORT //p' "$work/sim.out")
  [[ -n $port ]] || return 1
  # Wine's serial driver opens the device COM1 is mapped to; the mapping is
  # read when the prefix's server starts.
  wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$port" /f >/dev/null 2>&1 || return 1
  start_wine
}
