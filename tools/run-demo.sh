#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up a Debian machine, builds the loader and the simulated bootloader,
# and writes the built-in firmware image into the simulated device, showing
# the progress and the outcome. With a real device attached, give its port:
#   tools/run-demo.sh /dev/ttyUSB0
# -j N builds with N jobs at most (default: one for each processor), for a
# machine that is busy with other things:
#   tools/run-demo.sh -j 2
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
while [[ $# -gt 0 ]]; do
  case $1 in
    -j | --jobs)
      [[ $# -ge 2 ]] || { echo "run-demo.sh: $1 needs a number of jobs" >&2; exit 2; }
      jobs=$2
      shift 2
      ;;
    -j*) jobs=${1#-j}; shift ;;
    --jobs=*) jobs=${1#--jobs=}; shift ;;
    -h | --help) sed -n '3,9s/^# \{0,1\}//p' "$0"; exit 0 ;;
    --) shift; break ;;
    -*) echo "run-demo.sh: unknown option $1 (try -j N, or a port)" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [[ ! $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "run-demo.sh: -j takes a whole number of 1 or more, not '$jobs'" >&2
  exit 2
fi

tools/install-deps.sh

# The build's own output goes to a log; people see one line that says how
# far it is (redrawn in place on a terminal, each tenth of the way in a log).
# make counts each target's way from 0 to 100 %, so they are built one by one.
log=$(mktemp --suffix=-run-demo-build.log)
progress() {
  local label=$1 line percent shown=-1
  while IFS= read -r line; do
    [[ $line =~ ^\[\ *([0-9]+)%\] ]] || continue
    percent=${BASH_REMATCH[1]}
    if [[ -t 1 ]]; then
      ((percent != shown)) && printf '\r  %s %3d %%' "$label" "$percent"
      shown=$percent
    elif ((percent / 10 > shown)); then
      shown=$((percent / 10))
      echo "  $label $percent %"
    fi
  done
  [[ -t 1 ]] && printf '\n'
  return 0
}
targets=(veltra-loader-cli veltra-bootsim)
[[ -n "${DISPLAY:-}" ]] && targets+=(veltra-loader)
echo "building ${targets[*]} with $jobs jobs (a few minutes the first time; the log is $log)"
if ! cmake --preset default >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  echo "run-demo.sh: the build could not be configured (the whole log: $log)" >&2
  exit 1
fi
for i in "${!targets[@]}"; do
  target=${targets[i]}
  if ! cmake --build --preset default -j"$jobs" --target "$target" 2>&1 | tee -a "$log" |
    progress "$target ($((i + 1)) of ${#targets[@]})"; then
    tail -n 20 "$log" >&2
    echo "run-demo.sh: the build of $target failed (the whole log: $log)" >&2
    exit 1
  fi
done
rm -f "$log"
echo "built"

bin=build/default
if [[ $# -ge 1 ]]; then
  exec "$bin/cli/veltra-loader-cli" --port "$1"
fi

# The simulated device: off for two seconds, as if someone had to reach for
# its power switch, at the real line rate.
sim_out=$(mktemp)
"$bin/sim/veltra-bootsim" --off-ms 2000 --baud 19200 --compare resources/picprog.hex >"$sim_out" &
sim=$!
trap 'kill $sim 2>/dev/null || true; rm -f "$sim_out"' EXIT
for _ in $(seq 50); do grep -q '^PORT ' "$sim_out" && break; sleep 0.1; done
port=$(sed -n 's/^PORT //p' "$sim_out")
echo "simulated device on $port"

status=0
if [[ -n "${DISPLAY:-}" && -x "$bin/ui/qt/veltra-loader" ]]; then
  echo "starting the window"
  "$bin/ui/qt/veltra-loader" "$port" &
  ui=$!
  # Said once the window is on the screen, not before.
  timeout 30 xdotool search --sync --onlyvisible --pid "$ui" >/dev/null 2>&1 || true
  kill -0 "$ui" 2>/dev/null &&
    echo "the window is up and lists $port first: press Write, and close the window to finish"
  wait "$ui" || status=$?
else
  "$bin/cli/veltra-loader-cli" --port "$port" || status=$?
fi
# A device that got its end command stops by itself in a moment; one that was
# never written to the end is stopped here, so that closing the window ends
# the demo at once.
for _ in $(seq 20); do kill -0 "$sim" 2>/dev/null || break; sleep 0.1; done
kill "$sim" 2>/dev/null || true
sim_status=0
wait "$sim" || sim_status=$?
case $sim_status in
  0) echo "simulated device: memory equals the built-in image" ;;
  1) echo "simulated device: its memory differs from the built-in image" ;;
  *) echo "simulated device: not written to the end" ;;
esac
exit $status
