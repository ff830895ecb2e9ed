#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The fuzzing part of CI: builds the libFuzzer targets with clang, address
# and undefined-behaviour sanitizers (the "fuzz" preset) and runs each one
# for FUZZ_SECONDS (default 30) from its seed corpus in fuzz/corpus/.
#
#   bash .ci/fuzz.sh
#
# A crash, a sanitizer report, a leak, a timeout or a broken invariant fails
# the run; the input is kept in build/fuzz/findings/. Fix the fault and add
# that input to fuzz/corpus/TARGET/ so that every later run replays it.
# New inputs found on the way go to build/fuzz/corpus/, never into the tree.
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
seconds=${FUZZ_SECONDS:-30}
targets=(image_gate_fuzz engine_walk_fuzz telnet_fuzz)
started=$(date +%s)

"$repo/tools/install-deps.sh" >/dev/null || { echo "FAIL: installing clang and libFuzzer"; exit 1; }
mkdir -p build/fuzz
if ! { cmake --preset fuzz >build/fuzz/configure.log 2>&1 &&
       cmake --build --preset fuzz -j"$(nproc)" >build/fuzz/build.log 2>&1; }; then
  tail -n 40 build/fuzz/configure.log build/fuzz/build.log
  echo "FAIL: building the fuzz targets"
  exit 1
fi

failed=0
for target in "${targets[@]}"; do
  seeds=fuzz/corpus/${target%_fuzz}
  work=build/fuzz/corpus/${target%_fuzz}
  findings=build/fuzz/findings
  mkdir -p "$work" "$findings"
  log=build/fuzz/$target.log
  # LSan's leak check runs after each input; -timeout catches a Write that
  # hangs (the wait must end once the script runs dry).
  if build/fuzz/fuzz/$target -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$findings/$target-" "$work" "$seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n1)
    corp=$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -n1)
    echo "PASS: $target: $runs executions in ${seconds} s ($rate/s), $cov edges, $corp, no finding"
  else
    grep -E 'ERROR|SUMMARY|deadly|Test unit written|^    #[0-9]' "$log" | head -n 40
    echo "FAIL: $target: finding kept in $findings (log $log)"
    failed=1
  fi
done
echo "fuzz part: $(($(date +%s) - started)) s"
exit $failed
