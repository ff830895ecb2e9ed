#!/bin/bash
# SPDX-License-Identifier: MIT
# What a Write costs a chip at silicon's write times: the built-in image
# written with the command line into our bootloader in gpsim, in real time,
# with the bridge's write times (WRITE_TIMES, default worst: 8 ms a flash
# block or an EEPROM byte). Three Writes on each chip, and one not measured:
#   fresh   into a chip that holds only the bootloader;
#   again   the same image a second time;
#   other   over another program: the image with every tenth block changed
#           (written first, not measured), then the image.
# The chip is on from the start (its supply needs no switch); before each
# later Write the harness switches it off and on once the loader asks, and
# that wait is left out. Each Write's time runs from the open to "All OK",
# less that wait, and is printed with the flash blocks and EEPROM bytes the
# chip erased and wrote (the bridge's count), as a ratio to the wire-time
# limit (every byte of the exchanges at 10 bits, plus the two 250 ms pulses)
# and to that limit plus the writes at the bridge's write time.
#
#   bench/gpsim_wear_bench.sh [BUILD_DIR] [BAUD:FRAMING...]
#       (default build/default 19200:records 115200:joined)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build/default}" && pwd)"
shift $(($# > 0 ? 1 : 0))
cases=("$@")
((${#cases[@]})) || cases=(19200:records 115200:joined)
times="${WRITE_TIMES:-worst}"
case $times in
  worst) write_ms=8 ;;
  typical) write_ms=4 ;;
  instant) write_ms=0 ;;
  *) echo "gpsim_wear_bench.sh: WRITE_TIMES is typical, worst or instant" >&2; exit 2 ;;
esac
cli="$build/cli/veltra-loader-cli"
module="$build/sim/gpsim/libveltra-gpsim.so"
image="$here/resources/picprog.hex"
for f in "$cli" "$module"; do
  [[ -e "$f" ]] || { echo "gpsim_wear_bench.sh: $f is missing (build veltra-loader-cli, veltra-gpsim)" >&2; exit 2; }
done
work="$(mktemp -d /tmp/veltra-wear-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# The image with every tenth 4-word block from block 10 up to the
# bootloader's words (0x1E00) set to 0000, each record's sum made anew.
awk '
  function hex(s,   i, v) { v = 0; for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789ABCDEF", toupper(substr(s, i, 1))) - 1; return v }
  /^:/ && substr($0, 8, 2) == "00" {
    n = hex(substr($0, 2, 2)); a = hex(substr($0, 4, 4)); out = substr($0, 1, 9); sum = 0
    for (i = 0; i < 4; i++) sum += hex(substr($0, 2 + 2 * i, 2))
    for (i = 0; i < n; i++) {
      b = hex(substr($0, 10 + 2 * i, 2)); block = int((a + i) / 8)
      if (block >= 10 && block % 10 == 0 && block < 1920) b = 0
      out = out sprintf("%02X", b); sum += b
    }
    printf "%s%02X\r\n", out, (256 - sum % 256) % 256; next
  }
  { print }' "$image" > "$work/other.hex"

limit() { awk -v b="$1" -v r="$2" 'BEGIN { printf "%.3f", b * 10 / r + 0.5 }'; }

# One Write into the running chip in $dir; prints "SECONDS BLOCKS EEPROM" or
# "failed: why". $1: the image, $2: switch the supply off and on first.
write_once() {
  local file=$1 cycle=$2 mark ev
  mark="mark $RANDOM$RANDOM"
  echo "$mark" > "$dir/ctl"
  ev="$dir/events.jsonl"
  : > "$ev"
  "$cli" --port "$dir/tty" --baud "$baud" --wait-timeout 60 --json --image "$file" "${args[@]}" \
    > "$ev" 2> "$dir/cli.err" &
  local pid=$!
  if [[ $cycle == yes ]]; then
    for _ in $(seq 400); do grep -q 'Please! Turn device power ON' "$ev" && break; sleep 0.05; done
    echo "supply off" > "$dir/ctl"
    echo "supply on" > "$dir/ctl"
  fi
  wait "$pid" || true
  t_of() { grep -F "\"text\":\"$1\"" "$ev" | sed -n 's/.*"t":\([0-9.e+-]*\).*/\1/p' | head -1; }
  local power writing seconds outcome blocks eeprom
  power="$(t_of 'Please! Turn device power ON')"
  writing="$(t_of 'Writing, please wait !')"
  seconds="$(grep -F '"event":"result"' "$ev" | sed -n 's/.*"seconds":\([0-9.e+-]*\).*/\1/p')"
  outcome="$(grep -F '"event":"result"' "$ev" | sed -n 's/.*"outcome":"\([a-z-]*\)".*/\1/p')"
  blocks="$(sed -n "/control $mark/,\$p" "$dir/bridge.log" | grep -c ' write block ' || true)"
  eeprom="$(sed -n "/control $mark/,\$p" "$dir/bridge.log" | grep -c ' write eeprom ' || true)"
  if [[ $outcome != written || -z $power || -z $writing ]]; then
    echo "failed: ${outcome:-no result} $(tail -2 "$dir/cli.err" | tr '\n' ' ')"
  else
    awk -v s="$seconds" -v p="$power" -v w="$writing" -v b="$blocks" -v e="$eeprom" \
      'BEGIN { printf "%.3f %d %d\n", s - (w - p), b, e }'
  fi
}

echo "# write times: $times ($write_ms ms a flash block or an EEPROM byte)"
printf '%-6s %-8s %-6s %8s %7s %7s %9s %12s\n' baud framing case write_s blocks eeprom x_wire \
  x_wire+writes
for c in "${cases[@]}"; do
  baud=${c%%:*} framing=${c#*:} args=()
  bytes=23556
  [[ $framing == joined ]] && args=(--packet-bytes 32) bytes=19972
  wire="$(limit "$bytes" "$baud")"
  firmware="$build/firmware/veltra-boot-16f877a-$baud.hex"
  [[ -e $firmware ]] || { echo "$baud $framing failed: $firmware is missing"; continue; }
  dir="$work/chip-$baud-$framing"
  "$here/tools/gpsim-device.sh" --hex "$firmware" --dir "$dir" --module "$module" \
    --pace realtime --write-times "$times" > /dev/null 2>&1 &
  device=$!
  for _ in $(seq 200); do grep -q ' pty /dev/' "$dir/bridge.log" 2>/dev/null && break; sleep 0.05; done
  sleep 1  # gpsim's own start, which the first Write would otherwise share
  for step in fresh:"$image":no again:"$image":yes prepare:"$work/other.hex":yes other:"$image":yes; do
    name=${step%%:*} rest=${step#*:}
    file=${rest%:*} cycle=${rest##*:}
    read -r seconds blocks eeprom <<< "$(write_once "$file" "$cycle")"
    [[ $name == prepare ]] && continue
    if [[ $seconds == failed: ]]; then
      printf '%-6s %-8s %-6s failed: %s %s\n' "$baud" "$framing" "$name" "$blocks" "$eeprom"
      continue
    fi
    awk -v b="$baud" -v f="$framing" -v n="$name" -v s="$seconds" -v k="$blocks" -v e="$eeprom" \
      -v w="$wire" -v t="$write_ms" \
      'BEGIN { printf "%-6s %-8s %-6s %8.2f %7d %7d %9.3f %12.3f\n", b, f, n, s, k, e, s / w,
               s / (w + (k + e) * t / 1000) }'
  done
  echo halt > "$dir/ctl"
  timeout 30 tail --pid="$device" -f /dev/null || kill "$device" 2>/dev/null || true
  wait "$device" 2>/dev/null || true
done
