#!/bin/bash
# SPDX-License-Identifier: MIT
# What joining the image's records two to a packet (--packet-bytes 32) saves:
# the built-in image written with the command line, with and without the
# option, at 19,200 and 56,000 baud, into the simulated device and into our
# bootloader in gpsim in real time, each at the chip's write times
# (WRITE_TIMES: instant, typical 4 ms and worst 8 ms a flash block or EEPROM
# byte; default all three). Each Write's time is the result's, less the wait for the device's
# power-on (the hello exchange with it, 2 bytes, is so left out too: under
# 0.01 % of the wire time). It is printed as a ratio to today's wire-time
# limit (1,024 packets of 21 bytes and their 2-byte answers, hello and end:
# 23,556 bytes at 10 bits, plus the two 250 ms pulses; 12.77 s at 19,200)
# and to the joined framing's own (512 packets of 37 bytes: 19,972 bytes).
#
#   bench/packet_bench.sh [BUILD_DIR] [BAUD...]   (default build/default 19200 56000)
#
# over_ms is each data exchange's time beyond its bytes' wire time: the
# device's own time (our bootloader's grows with the words it writes), the
# host's turnaround and the bridge's. x_writes is the Write's time as a ratio
# to its framing's limit plus the chip's erase/writes (writes: flash blocks
# and EEPROM bytes, as the device counted them) at the write time. MODELS=
# "bootsim gpsim" in the environment picks the devices (default both).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build/default}" && pwd)"
shift $(($# > 0 ? 1 : 0))
bauds=("$@")
((${#bauds[@]})) || bauds=(19200 56000)
read -r -a models <<< "${MODELS:-bootsim gpsim}"
read -r -a write_times <<< "${WRITE_TIMES:-instant typical worst}"
cli="$build/cli/veltra-loader-cli"
sim="$build/sim/veltra-bootsim"
module="$build/sim/gpsim/libveltra-gpsim.so"
image="$here/resources/picprog.hex"
for f in "$cli" "$sim"; do
  [[ -e "$f" ]] || { echo "packet_bench.sh: $f is missing (build veltra-loader-cli, veltra-bootsim)" >&2; exit 2; }
done

limit() { awk -v b="$1" -v r="$2" 'BEGIN { printf "%.3f", b * 10 / r + 0.5 }'; }

# One Write; prints "SECONDS PACKETS LAG WRITES" or "failed: why".
write_once() {
  local model=$1 baud=$2 framing=$3 times=$4 dir device port lag=- writes=0 args=()
  [[ $framing == joined ]] && args=(--packet-bytes 32)
  dir="$(mktemp -d /tmp/veltra-packet-bench-XXXXXX)"
  if [[ $model == bootsim ]]; then
    "$sim" --baud "$baud" --write-times "$times" --compare "$image" --timeout-s 120 \
      > "$dir/sim.out" 2> "$dir/sim.err" &
    device=$!
    for _ in $(seq 100); do grep -q '^PORT ' "$dir/sim.out" 2>/dev/null && break; sleep 0.05; done
    port="$(sed -n 's/^PORT //p' "$dir/sim.out")"
  else
    local firmware="$build/firmware/veltra-boot-16f877a-$baud.hex"
    [[ -e $firmware && -e $module ]] || { echo "failed: $firmware or $module is missing"; rm -rf "$dir"; return; }
    "$here/tools/gpsim-device.sh" --hex "$firmware" --dir "$dir" --module "$module" \
      --pace realtime --supply-at 300 --write-times "$times" > /dev/null 2>&1 &
    device=$!
    for _ in $(seq 200); do grep -q ' pty /dev/' "$dir/bridge.log" 2>/dev/null && break; sleep 0.05; done
    port=$dir/tty
  fi
  "$cli" --port "$port" --baud "$baud" --wait-timeout 60 --json "${args[@]}" \
    > "$dir/events.jsonl" 2> "$dir/cli.err" || true
  if [[ $model == gpsim ]]; then
    echo halt > "$dir/ctl"
    lag="$(sed -n 's/.*worst_lag=\([0-9.]*\).*/\1/p' "$dir/bridge.log" | tail -1)"
    writes="$(sed -n 's/.*blocks_written=\([0-9]*\) eeprom_bytes_written=\([0-9]*\).*/\1 \2/p' \
      "$dir/bridge.log" | tail -1 | awk '{ print $1 + $2 }')"
  fi
  timeout 30 tail --pid="$device" -f /dev/null || kill "$device" 2>/dev/null || true
  wait "$device" 2>/dev/null || true
  if [[ $model == bootsim ]]; then
    writes="$(sed -n 's/.*erase\/writes: \([0-9]*\) flash blocks, \([0-9]*\) EEPROM.*/\1 \2/p' \
      "$dir/sim.err" | awk '{ print $1 + $2 }')"
  fi
  local ev="$dir/events.jsonl"
  t_of() { grep -F "\"text\":\"$1\"" "$ev" | sed -n 's/.*"t":\([0-9.e+-]*\).*/\1/p' | head -1; }
  local power writing seconds packets outcome
  power="$(t_of 'Please! Turn device power ON')"
  writing="$(t_of 'Writing, please wait !')"
  seconds="$(grep -F '"event":"result"' "$ev" | sed -n 's/.*"seconds":\([0-9.e+-]*\).*/\1/p')"
  packets="$(grep -F '"event":"result"' "$ev" | sed -n 's/.*"packets":\([0-9]*\).*/\1/p')"
  outcome="$(grep -F '"event":"result"' "$ev" | sed -n 's/.*"outcome":"\([a-z-]*\)".*/\1/p')"
  if [[ $outcome != written || -z $power || -z $writing ]]; then
    echo "failed: ${outcome:-no result} $(tail -2 "$dir/cli.err" | tr '\n' ' ')"
  elif [[ $model == bootsim ]] && ! grep -q 'data packets' "$dir/sim.err"; then
    echo "failed: the simulated device gave no summary"
  else
    awk -v s="$seconds" -v p="$power" -v w="$writing" -v n="$packets" -v l="${lag:--}" \
      -v k="${writes:-0}" 'BEGIN { printf "%.3f %s %s %s\n", s - (w - p), n, l, k }'
  fi
  rm -rf "$dir"
}

printf '%-6s %-8s %-8s %-8s %8s %10s %9s %9s %7s %9s %8s %9s\n' baud device times framing \
  packets write_s x_today x_joined writes x_writes over_ms sim_lag
for baud in "${bauds[@]}"; do
  today="$(limit 23556 "$baud")"
  joined="$(limit 19972 "$baud")"
  printf '# %s baud: today'\''s limit %s s, the joined framing'\''s %s s (%.3f x today'\''s)\n' \
    "$baud" "$today" "$joined" "$(awk -v a="$joined" -v b="$today" 'BEGIN { print a / b }')"
  for model in "${models[@]}"; do
    for times in "${write_times[@]}"; do
      case $times in instant) ms=0 ;; typical) ms=4 ;; *) ms=8 ;; esac
      for framing in records joined; do
        read -r seconds packets lag writes <<< "$(write_once "$model" "$baud" "$framing" "$times")"
        if [[ $seconds == failed: ]]; then
          printf '%-6s %-8s %-8s %-8s failed: %s %s\n' "$baud" "$model" "$times" "$framing" \
            "$packets" "$lag"
          continue
        fi
        own="$today"
        [[ $framing == joined ]] && own="$joined"
        awk -v b="$baud" -v m="$model" -v w="$times" -v f="$framing" -v n="$packets" \
          -v s="$seconds" -v t="$today" -v j="$joined" -v o="$own" -v l="$lag" -v k="$writes" \
          -v ms="$ms" \
          'BEGIN { printf "%-6s %-8s %-8s %-8s %8s %10.2f %9.3f %9.3f %7d %9.3f %8.2f %9s\n", b, m,
                   w, f, n, s, s / t, s / j, k, s / (o + k * ms / 1000), (s - o) / n * 1000, l }'
      done
    done
  done
done
