#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up a Debian machine, builds everything and runs every test: the Linux
# unit, pseudo-terminal and end-to-end tests, the Qt window's tests, and the
# Windows build's tests under Wine, and the packages: the .deb installed,
# used and purged, the Windows .zip unpacked and run under Wine; the whole
# suite again under the sanitizers, the runs of several ports and devices under
# the thread sanitizer, and each fuzz target for half a minute.
#
# The builds are those of two presets: $VELTRA_PRESET for Linux (default
# "default") and $VELTRA_WIN_PRESET for Windows (default "windows"). CI takes
# "ci" and "windows-ci", the same with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${VELTRA_PRESET:-default}
win_preset=${VELTRA_WIN_PRESET:-windows}

tools/install-deps.sh windows package

tools/check-format.sh
tools/check-layout.sh

cmake --preset "$preset"
cmake --build --preset "$preset" -j"$(nproc)"
ctest --preset "$preset" -j2

bash .ci/asan.sh
bash .ci/tsan.sh
bash .ci/fuzz.sh

bash .ci/package.sh "build/$preset"

bash .ci/wine.sh "build/$preset/sim/veltra-bootsim" "$win_preset"
