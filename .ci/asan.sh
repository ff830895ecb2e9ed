#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The sanitizer part of CI: the whole test suite built with address and
# undefined-behaviour sanitizers (the "asan" preset). Any report fails the
# test that made it; only Qt's own process-lifetime blocks are passed over
# (tests/support/lsan.supp).
#
#   bash .ci/asan.sh
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
cmake --preset asan
cmake --build --preset asan -j"$(nproc)"
# A report must fail the test, not only print.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
ctest --preset asan -j2
echo "asan part: $(($(date +%s) - started)) s"
