#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up a Debian machine, builds the loader and the simulated bootloader,
# and writes the built-in firmware image into the simulated device, showing
# the progress and the outcome. With a real device attached, give its port:
#   tools/run-demo.sh /dev/ttyUSB0
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target veltra-loader-cli veltra-bootsim \
  $( [[ -n "${DISPLAY:-}" ]] && echo veltra-loader ) >/dev/null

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
  echo "the window lists $port first: press Write"
  "$bin/ui/qt/veltra-loader" "$port" || status=$?
else
  "$bin/cli/veltra-loader-cli" --port "$port" || status=$?
fi
if wait $sim; then echo "simulated device: memory equals the built-in image"; fi
exit $status
