#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs a firmware .hex in gpsim with the serial bridge: the chip's USART on a
# pseudo-terminal or an RFC 2217 port on 127.0.0.1, its supply and reset
# modelled as on the device board. Runs until `echo halt > DIR/ctl`, then
# leaves program memory in DIR/rom.txt (one "ADDR WORD" a line, hex), the
# data EEPROM in DIR/eeprom.hex and the configuration word as gpsim shows it
# before and after the run in DIR/config.txt (two lines), and exits.
#
#   tools/gpsim-device.sh --hex FILE --dir DIR [--link pty:PATH | --link rfc2217:PORT]
#       [--pace realtime|fast|free] [--baud N] [--supply-delay MS] [--supply-at MS]
#       [--write-times typical|worst|instant]
#       [--processor p16f877a] [--clock HZ] [--module PATH] [--probe PIN]
#
# --link        pty:PATH publishes the pseudo-terminal as the link PATH;
#               rfc2217:0 listens on a free port (DIR/bridge.log says which:
#               "listen 127.0.0.1 PORT"). Default: pty:DIR/tty.
# --supply-delay the person switches the supply on MS after the end of the
#               reset pulse (RTS falling while DTR is raised); until then it is off.
# --supply-at   the supply comes on at MS of simulated time (for a pty, which
#               carries no reset pulse). Without either the supply is on from the start.
# --probe PIN   a chip pin whose edges the log records (default portb0).
# --write-times each flash block's and data-EEPROM byte's erase/write takes
#               the data sheet's typical 4 ms (the default), its worst 8 ms,
#               or gpsim's own 20 cycles (instant).
# Commands to DIR/ctl, one a line: "supply on", "supply off",
# "cut BYTES MS" (after BYTES more bytes to the chip, the supply drops for MS),
# "halt". DIR/bridge.log: "SIM_SECONDS CYCLE WALL_SECONDS EVENT" a line.
set -euo pipefail

hex="" dir="" link="" pace=realtime baud=0 supply_delay=-1 supply_at=-1
processor=p16f877a clock=20000000 probe=portb0 write_times=typical
module="$(dirname "$0")/../build/default/sim/gpsim/libveltra-gpsim.so"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --hex) hex="$2"; shift 2 ;;
    --dir) dir="$2"; shift 2 ;;
    --link) link="$2"; shift 2 ;;
    --pace) pace="$2"; shift 2 ;;
    --baud) baud="$2"; shift 2 ;;
    --supply-delay) supply_delay="$2"; shift 2 ;;
    --supply-at) supply_at="$2"; shift 2 ;;
    --processor) processor="$2"; shift 2 ;;
    --clock) clock="$2"; shift 2 ;;
    --module) module="$2"; shift 2 ;;
    --probe) probe="$2"; shift 2 ;;
    --write-times) write_times="$2"; shift 2 ;;
    *) echo "gpsim-device.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ -n "$hex" && -n "$dir" ]] || { echo "gpsim-device.sh: --hex and --dir are needed" >&2; exit 2; }
case "$write_times" in
  typical|worst|instant) ;;
  *) echo "gpsim-device.sh: --write-times is typical, worst or instant, not '$write_times'" >&2; exit 2 ;;
esac
[[ -f "$module" ]] || { echo "gpsim-device.sh: no bridge module at $module (build target veltra-gpsim)" >&2; exit 2; }
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
hex="$(cd "$(dirname "$hex")" && pwd)/$(basename "$hex")"
module="$(cd "$(dirname "$module")" && pwd)/$(basename "$module")"
[[ -n "$link" ]] || link="pty:$dir/tty"
rm -f "$dir/ctl" "$dir/rom.txt" "$dir/eeprom.hex" "$dir/config.txt" "$dir/bridge.log"
mkfifo "$dir/ctl"

cat > "$dir/device.stc" <<EOF
processor $processor
frequency $clock
load $hex
module library $module
module load veltra_bridge br
br.link = "$link"
br.log = "$dir/bridge.log"
br.control = "$dir/ctl"
br.pace = "$pace"
br.write_times = "$write_times"
br.baud = $baud
br.supply_delay = $supply_delay
br.supply_at = $supply_at
node veltra_tx
attach veltra_tx portc6 br.rx
node veltra_rx
attach veltra_rx portc7 br.tx
node veltra_probe
attach veltra_probe $probe br.probe
echo VELTRA-CONFIG
$processor.CONFIG
run
echo VELTRA-CONFIG
$processor.CONFIG
echo VELTRA-ROM-BEGIN
$processor.romData[0:0x1fff]
echo VELTRA-ROM-END
dump e $processor $dir/eeprom.hex
quit
EOF

gpsim -i -c "$dir/device.stc" > "$dir/gpsim.out" 2>&1 < /dev/null
sed -n '/VELTRA-ROM-BEGIN/,/VELTRA-ROM-END/p' "$dir/gpsim.out" |
  sed -n 's/^romData\[\$\([0-9a-fA-F]*\)\] = \$\([0-9a-fA-F]*\)$/\1 \2/p' > "$dir/rom.txt"
tr -d '\000' < "$dir/gpsim.out" | sed -n '/VELTRA-CONFIG/{n;s/^.*\(\$[0-9a-fA-F]*\)$/\1/p}' > "$dir/config.txt"
