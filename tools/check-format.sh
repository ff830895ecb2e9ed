#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that the tracked C++ sources are as .clang-format lays them out and
# that each names its licence in its first comment; prints what it would
# change or what lacks the line, and exits non-zero when anything differs.
#
#   tools/check-format.sh [FILE]...    (default: every tracked .cpp and .h)
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "check-format.sh: clang-format is missing" >&2; exit 2; }
if (($# > 0)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
fi
clang-format --dry-run -Werror --style=file "${files[@]}"
missing=0
for f in "${files[@]}"; do
  head -n 2 "$f" | grep -q 'SPDX-License-Identifier: MIT' || { echo "$f: no SPDX line in its first comment" >&2; missing=1; }
done
exit "$missing"
