#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion against the programs as built: options read from their
# --help, port names from the first field of each --list-ports line, file
# names after the options that take a file, nothing after the others.
#
#   completion_test.sh COMPLETION_FILE VELTRA_LOADER_CLI VELTRA_BOOTSIM
set -uo pipefail
source "$1"
cli=$2
sim=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The loader as it is on a machine with adapters plugged in: --list-ports
# gives details after each name.
fake=$tmp/veltra-loader-cli
cat >"$fake" <<EOF
#!/bin/sh
if [ "\$1" = --list-ports ]; then
  echo '/dev/ttyUSB0  FTDI FT232R USB UART  serial A50285BI'
  echo '/dev/ttyACM0	2341:0043 Arduino Uno'
  echo
  echo '/dev/ttyS0'
  echo '/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0  /dev/ttyUSB1  1a86:7523  -  ch341-uart  USB Serial'
  echo '/dev/serial/by-id/usb-FTDI-if00-port0  /dev/ttyUSB2  0403:6001  A50285BI  ftdi_sio  FTDI'
  exit 0
fi
exec "$cli" "\$@"
EOF
chmod +x "$fake"
touch "$tmp/image.hex" "$tmp/other.txt"

failed=0
# check WANT PROGRAM WORD...: completing the last WORD after PROGRAM offers
# WANT (sorted, blank-separated): what bash puts in place of its own last
# word, which, as bash cuts the line, starts after the last ":" or "=".
check() {
  local want=$1 program=$2
  shift 2
  COMP_LINE="$(basename "$program") $*"
  COMP_POINT=${#COMP_LINE}
  local last=${!#}
  COMP_WORDS=("$(basename "$program")" "${@:1:$#-1}" "${last##*[:=]}")
  COMP_CWORD=$#
  COMPREPLY=()
  _veltra_complete "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | paste -sd' ')
  if [[ $got == "$want" ]]; then
    echo "ok: $(basename "$program") $*"
  else
    echo "FAIL: $(basename "$program") $* offers '$got', not '$want'"
    failed=1
  fi
}

check "--packet-bytes --port" "$cli" --p
check "--port" "$cli" --po
check "--no-eeprom" "$cli" --no
check "--version" "$cli" --vers
by_path=/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0
by_id=/dev/serial/by-id/usb-FTDI-if00-port0
check "$by_id $by_path /dev/ttyACM0 /dev/ttyS0 /dev/ttyUSB0" "$fake" --port ""
check "/dev/ttyUSB0" "$fake" --no-eeprom --port /dev/ttyU
check "rfc2217://" "$fake" --port rf
check "socket://" "$fake" --port so
check "$tmp/image.hex" "$cli" --image "$tmp/im"
check "--check-image --check-port" "$cli" --check-
check "$tmp/image.hex" "$cli" --check-image "$tmp/im"
# Names that hold ":" complete whole: bash keeps what comes before its last ":".
check "14.0-usb-0:3:1.0-port0" "$fake" --port /dev/serial/by-path/pci-0000:00:1
check "6001 6001:A50285BI" "$fake" -p usb:0403:
check "usb:0403:6001 usb:0403:6001:A50285BI usb:1a86:7523" "$fake" --check-port usb
# --option=VALUE, and the short forms.
check "/dev/ttyUSB0" "$fake" --port=/dev/ttyU
check "$by_id $by_path" "$fake" -p /dev/serial/
check "$tmp/image.hex" "$cli" --image="$tmp/im"
check "115200 19200 2400 38400 4800 56000 9600" "$cli" --baud ""
check "19200" "$cli" -b 19
check "38400" "$cli" --baud=3
check "/dev/ttyACM0 /dev/ttyS0 /dev/ttyUSB0" "$fake" --check-port /dev/tty
check "--compare --compare-eeprom" "$sim" --comp
check "$tmp/image.hex" "$sim" --compare "$tmp/i"
check "" "$sim" --baud ""
check "" "$sim" --late-answer 3
check "--serial --serial-at --serial-file --serial-format --serial-list --serial-step" "$cli" --seri
check "be16 be32" "$cli" --serial-format b
check "$tmp/other.txt" "$cli" --serial-file "$tmp/o"
exit $failed
