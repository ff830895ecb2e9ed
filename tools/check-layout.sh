#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the rules that keep the rooms of the tree apart, from the include
# lines alone: a room may include the rooms listed for it and nothing else
# of the project's. Prints every include that breaks a rule; exits non-zero
# when there is one.
#
#   tools/check-layout.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# room: the rooms its sources may include besides itself (headers are named
# by their path from the top of the tree, "serial/com.h").
declare -A may=(
  [platform]=""
  [protocol]=""
  [hex]=""
  [serial]="platform"
  [engine]="platform protocol serial"
  [ports]="platform serial"
  [diagnosis]="platform protocol serial ports engine"
  [resources]="platform engine"
  [job]="platform protocol hex serial engine ports diagnosis resources"
  [cli]="platform protocol hex serial engine ports diagnosis resources job"
  [ui]="platform protocol serial engine ports diagnosis resources"
  [sim]="platform protocol hex"
)
rooms=" ${!may[*]} tests bench fuzz tools "

bad=0
while IFS= read -r file; do
  room=${file%%/*}
  [[ -n ${may[$room]+set} ]] || continue
  allowed=" $room ${may[$room]} "
  while IFS=: read -r line text; do
    target=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"/]*\)\/.*/\1/p' <<<"$text")
    [[ -n $target ]] || continue
    # Only the project's own rooms count; a system header in quotes does not.
    [[ $rooms == *" $target "* ]] || continue
    if [[ $allowed != *" $target "* ]]; then
      echo "$file:$line: $room/ may not include $target/: $text" >&2
      bad=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(git ls-files '*.h' '*.cpp')
if ((bad == 0)); then
  echo "layout: every include keeps to its room's rules"
fi
exit "$bad"
