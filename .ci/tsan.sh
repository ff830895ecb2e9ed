#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The thread part of CI: the command line and the simulated device built with
# the thread sanitizer (the "tsan" preset), and the tests that run several
# ports at once and device after device, each port of a run on its own
# thread. A report ends the program that made it with status 66, which fails
# the test.
#
#   bash .ci/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
cmake --preset tsan
cmake --build --preset tsan -j"$(nproc)"
ctest --preset tsan -j2
echo "tsan part: $(($(date +%s) - started)) s"
