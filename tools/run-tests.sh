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

# The other builds go on beside the first run of the suite, at the lowest
# priority: its tests mostly wait on lines and timers and keep the processor
# they need, and the builds no longer wait for them. The steps below then
# find them built.
mkdir -p build
others_log=build/other-builds.log
# A group of its own, so that a failed suite stops the builds with it.
setsid bash -c 'set -e
  for other in asan tsan fuzz "$1"; do
    echo "== $other"
    nice -n 19 cmake --preset "$other"
    nice -n 19 cmake --build "build/$other" -j"$(nproc)"
  done' builds "$win_preset" >"$others_log" 2>&1 &
others=$!
trap 'kill -- -"$others" 2>/dev/null || true' EXIT
ctest --preset "$preset" -j2
if ! wait "$others"; then
  tail -n 60 "$others_log"
  echo "run-tests.sh: a build beside the suite failed (all of it in $others_log)" >&2
  exit 1
fi
trap - EXIT

# Fuzzing and the package checks go on beside the sanitizer suite, the
# fuzzers at a lower priority; each says its results once the suite is done.
nice -n 10 bash .ci/fuzz.sh >build/fuzz-part.log 2>&1 &
fuzz=$!
bash .ci/package.sh "build/$preset" >build/package-part.log 2>&1 &
package=$!
asan_status=0
bash .ci/asan.sh || asan_status=$?
fuzz_status=0 package_status=0
wait "$fuzz" || fuzz_status=$?
wait "$package" || package_status=$?
cat build/fuzz-part.log build/package-part.log
if ((asan_status || fuzz_status || package_status)); then
  echo "run-tests.sh: failed: asan $asan_status, fuzz $fuzz_status, package $package_status" >&2
  exit 1
fi
bash .ci/tsan.sh

bash .ci/wine.sh "build/$preset/sim/veltra-bootsim" "$win_preset"
