#!/bin/bash
# SPDX-License-Identifier: MIT
# How long the CLI takes to write the built-in image into our bootloader on a
# PIC16F877A simulated by gpsim, against what the line itself allows: the
# bytes of every exchange (hello, 1,024 packets of 21 bytes and their 2-byte
# answers, end) at 10 bits a byte. Prints, for each pace of the bridge, the
# transfer time (from "Writing, please wait !" to the good end), its ratio to
# that wire time, and the answer times' median and 99th percentile.
#
#   bench/gpsim_write.sh [BUILD_DIR] [BAUD] [PACE...]   (default build/default 19200 realtime fast)
#
# LINK=rfc2217 in the environment puts the chip behind the bridge's RFC 2217
# server (reset pulse and all, supply on 300 ms after it) instead of a
# pseudo-terminal.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build/default}" && pwd)"
baud="${2:-19200}"
shift $(($# > 2 ? 2 : $#))
paces=("$@")
((${#paces[@]})) || paces=(realtime fast)
cli="$build/cli/veltra-loader-cli"
firmware="$build/firmware/veltra-boot-16f877a-$baud.hex"
module="$build/sim/gpsim/libveltra-gpsim.so"
for f in "$cli" "$firmware" "$module"; do
  [[ -e "$f" ]] || { echo "gpsim_write.sh: $f is missing (build veltra-loader-cli, firmware, veltra-gpsim)" >&2; exit 2; }
done

# hello + answer, 1,024 x (21 + 2), end + answer
wire_bytes=$((2 + 1024 * 23 + 2))
wire_s=$(awk -v b="$wire_bytes" -v r="$baud" 'BEGIN { printf "%.3f", b * 10 / r }')
link=${LINK:-pty}
printf 'line %s baud over %s, wire-time limit %s s (%d bytes)\n' "$baud" "$link" "$wire_s" "$wire_bytes"
printf '%-9s %10s %8s %12s %12s %10s\n' pace transfer_s ratio median_us p99_us sim_lag_s

for pace in "${paces[@]}"; do
  dir="$(mktemp -d /tmp/veltra-gpsim-bench-XXXXXX)"
  if [[ $link == rfc2217 ]]; then
    where=(--link rfc2217:0 --supply-delay 300) ready=' listen 127.0.0.1 '
  else
    where=(--supply-at 300) ready=' pty /dev/'
  fi
  "$here/tools/gpsim-device.sh" --hex "$firmware" --dir "$dir" --module "$module" \
    --pace "$pace" "${where[@]}" &
  device=$!
  for _ in $(seq 200); do grep -q "$ready" "$dir/bridge.log" 2>/dev/null && break; sleep 0.05; done
  port=$dir/tty
  [[ $link == rfc2217 ]] && port=rfc2217://127.0.0.1:$(sed -n 's/.* listen 127.0.0.1 //p' "$dir/bridge.log")
  "$cli" --port "$port" --baud "$baud" --wait-timeout 60 --json > "$dir/events.jsonl" 2> "$dir/cli.err" || true
  echo halt > "$dir/ctl"
  timeout 30 tail --pid="$device" -f /dev/null || kill "$device"
  wait "$device" 2>/dev/null || true
  t_of() { grep -F "\"$1\"" "$dir/events.jsonl" | sed -n 's/.*"t":\([0-9.e+-]*\).*/\1/p' | head -1; }
  begin="$(t_of 'Writing, please wait !')"
  end="$(t_of 'End of writing. All OK !')"
  if [[ -z "$begin" || -z "$end" ]]; then
    printf '%-9s failed: %s\n' "$pace" "$(tail -2 "$dir/cli.err" | tr '\n' ' ')"
    rm -rf "$dir"
    continue
  fi
  median="$(sed -n 's/.*median \([0-9]*\) us.*/\1/p' "$dir/cli.err" | head -1)"
  p99="$(sed -n 's/.*99th percentile \([0-9]*\) us.*/\1/p' "$dir/cli.err" | head -1)"
  lag="$(sed -n 's/.*worst_lag=\([0-9.]*\).*/\1/p' "$dir/bridge.log" | tail -1)"
  awk -v p="$pace" -v b="$begin" -v e="$end" -v w="$wire_s" -v m="$median" -v q="$p99" -v l="$lag" \
    'BEGIN { printf "%-9s %10.2f %8.3f %12s %12s %10s\n", p, e - b, (e - b) / w, m, q, l }'
  rm -rf "$dir"
done
