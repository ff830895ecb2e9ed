#!/bin/sh
# SPDX-License-Identifier: MIT
# Rebuilds resources/picprog.hex, the firmware image the loader carries, from
# resources/picprog.asm. Run it after changing the program and commit both.
#
#   resources/make_image.sh [HEX2IMAGE]
#
# Needs gpasm (Debian package gputils) and the veltra-hex2image tool, built
# from tools/: pass its path, or set HEX2IMAGE, or leave it to be found in
# build/default/tools/ or on PATH. gpasm assembles the program into a
# temporary folder; veltra-hex2image then lays it out over the whole of
# program memory in the one shape the device's bootloader accepts, and
# refuses the result if the program put anything outside program memory.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")

tool=${1:-${HEX2IMAGE:-}}
if [ -z "$tool" ]; then
  if [ -x "$repo/build/default/tools/veltra-hex2image" ]; then
    tool=$repo/build/default/tools/veltra-hex2image
  elif command -v veltra-hex2image >/dev/null 2>&1; then
    tool=$(command -v veltra-hex2image)
  else
    echo "make_image.sh: veltra-hex2image not found; build tools/ and pass its path" >&2
    exit 2
  fi
fi
command -v gpasm >/dev/null 2>&1 || {
  echo "make_image.sh: gpasm not found (apt-get install gputils)" >&2
  exit 2
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# gpasm exits 0 on warnings; a program that assembles with warnings is not
# one to ship, so they stop the build too.
gpasm -a inhx32 -o "$work/picprog.hex" "$here/picprog.asm" >"$work/gpasm.log" 2>&1 || {
  cat "$work/gpasm.log" >&2
  exit 1
}
if grep -q -E "Warning|Error" "$work/gpasm.log"; then
  cat "$work/gpasm.log" >&2
  exit 1
fi

"$tool" "$work/picprog.hex" "$here/picprog.hex"
echo "make_image.sh: wrote $here/picprog.hex"
