#!/usr/bin/env bash
# Sets up a Debian machine, builds everything and runs every test: the Linux
# unit, pseudo-terminal and end-to-end tests, the Qt window's tests, and the
# Windows build's tests under Wine, and the packages: the .deb installed,
# used and purged, the Windows .zip unpacked and run under Wine; the whole
# suite again under the sanitizers, and each fuzz target for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh windows package

cmake --preset default
cmake --build --preset default -j"$(nproc)"
ctest --preset default -j2

bash .ci/asan.sh
bash .ci/fuzz.sh

bash .ci/package.sh build/default

bash .ci/wine.sh build/default/sim/veltra-bootsim
