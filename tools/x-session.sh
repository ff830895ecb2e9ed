# SPDX-License-Identifier: MIT
# Shared by tools/screenshot-linux.sh and tools/wine-common.sh (source it, do
# not run it): a scratch folder, the programs started in the background (ended
# at exit), a virtual X server, and the simulated device on its pty, started
# and waited for.

work=$(mktemp -d)
pids=()
# What a caller must stop at exit besides $pids (Wine's server, say).
session_stop_more() { :; }
session_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  session_stop_more
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap session_cleanup EXIT

# start_xvfb WxH [XVFB_OPTION]...: a virtual screen of that size; exports
# DISPLAY.
start_xvfb() {
  local size=$1
  shift
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 "${size}x24" "$@" -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  exec 3>&-
  for _ in $(seq 300); do [[ -s $work/display ]] && break; sleep 0.1; done
  [[ -s $work/display ]] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; return 1; }
  export DISPLAY=:$(head -n1 "$work/display")
}

# start_simulator SIM [OPTION]...: starts the simulated device, its output in
# $work/sim.out and sim.err; sets sim_pid, and port to its pty (false when it
# names none).
start_simulator() {
  local sim=$1
  shift
  : >"$work/sim.out"
  "$sim" "$@" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  pids+=($sim_pid)
  for _ in $(seq 300); do grep -q '^PORT ' "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^PORT //p' "$work/sim.out")
  [[ -n $port ]]
}

# wait_simulator_end SECONDS: waits that long at most for the simulated device
# to end by itself (after the Write); false, with its log on standard error,
# when it is still up then or ended with a failure.
wait_simulator_end() {
  for _ in $(seq $(($1 * 10))); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$sim_pid" 2>/dev/null; then
    echo "the Write did not finish" >&2
    cat "$work/sim.err" >&2
    return 1
  fi
  wait "$sim_pid" || { echo "the simulator failed:" >&2; cat "$work/sim.err" >&2; return 1; }
}

# Clicks Write at ($x, $y) of the window $wid once more, for a Write whose
# open fails: takes the box to FILE-box.png, dismisses it with its default
# button, then takes the window to FILE (with `shot`, the caller's).
failed_open_shot() {
  local file=$1 box=
  xdotool mousemove --window "$wid" "$x" "$y" click 1
  for _ in $(seq 100); do
    box=$(xdotool search --onlyvisible --name '^Veltra Loader ver' 2>/dev/null | grep -vx "$wid" | head -n1 || true)
    [[ -n $box ]] && break
    sleep 0.1
  done
  [[ -n $box ]] || { echo "no box after the second Write" >&2; exit 1; }
  sleep 0.5
  import -window "$box" "${file%.png}-box.png"
  # The box has the focus, as a modal box takes it: OK is its default.
  xdotool windowfocus "$box" 2>/dev/null || true
  xdotool key Return
  for _ in $(seq 50); do
    xdotool search --onlyvisible --name '^Veltra Loader ver' 2>/dev/null | grep -qvx "$wid" || break
    sleep 0.1
  done
  xdotool mousemove --window "$wid" 2 2
  sleep 0.5
  shot "$file"
  echo "$file"
}
