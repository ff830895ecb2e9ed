#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that the tracked C++ sources are as .clang-format lays them out;
# prints what it would change and exits non-zero when anything differs.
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
