#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the tests that depend on time several times side by side, with every
# processor kept busy beside them, and lists each failure with its output:
# a check against the clock that holds only on an idle machine shows here
# before it shows in someone's CI. For a developer before stopping, not for
# CI: it takes as long as the slowest copy and loads the whole machine.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: tools/stress-tests.sh [options]

Runs the tests labelled "timing" (ctest -L timing: those that measure against
the wall clock) N times side by side, each copy walking the tests one after
another in an order of its own, while a load keeps every processor busy
(stress-ng --cpu $(nproc) when installed, else one busy shell loop per
processor). Lists every failure with its output at the end; exits 1 when any
run failed, 2 on a usage or setup error.

Options:
  -n N         copies side by side (default 3)
  -p PRESET    the preset whose build folder holds the tests: default, asan
               or tsan (default: default); sets the sanitizers' options as CI
               does
  -a, --asan   the same as -p asan
  -b DIR       a build folder of its own instead of the preset's (build/PRESET),
               for example build/mine; the preset still chooses the options
  -L LABEL     the ctest label to run (default timing)
  -R REGEX     only tests whose names match, as ctest -R (with -L, both apply)
  -E REGEX     leave out tests whose names match, as ctest -E
  -l N         load workers (default: the number of processors); 0 for none
  -k           keep the logs of every run, not only of the failed ones
  -h           this text

The build folder must be built already (cmake --preset PRESET, then
cmake --build --preset PRESET, or your own folder and targets). Each test runs
with the timeout ctest would give it. Examples:
  tools/stress-tests.sh -n 2 -R 'CliHelloWait|Bootsim'
  tools/stress-tests.sh --asan -n 2 -l 2
EOF
}

repo=$(cd "$(dirname "$0")/.." && pwd)

# ---- one copy: the tests in the list, one after another ---------------------
# Called by this script itself, in a process group of its own so that an
# interrupt can end the copy and whatever test it runs.
if [[ ${1:-} == --copy ]]; then
  copy=$2 list=$3 out=$4 start=$5
  mapfile -t lines <"$list"
  count=${#lines[@]}
  for ((i = 0; i < count; ++i)); do
    IFS=$'\t' read -r name timeout dir command <<<"${lines[(i + start) % count]}"
    log=$out/$(printf '%s' "$name" | tr -c 'A-Za-z0-9._-' '_').log
    began=$(date +%s.%N)
    status=0
    (cd "$dir" && eval "exec timeout --kill-after=10 $timeout $command") >"$log" 2>&1 </dev/null ||
      status=$?
    took=$(awk -v a="$began" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    if ((status == 0)); then verdict=pass; elif ((status == 124 || status == 137)); then
      verdict=timeout
    else verdict=FAIL; fi
    printf '%s\t%s\t%s\t%s\t%s\n' "$verdict" "$status" "$took" "$name" "$log" >>"$out/results"
    printf '[copy %d] %-7s %6s s  %s\n' "$copy" "$verdict" "$took" "$name"
  done
  exit 0
fi

copies=3 preset=default build= label=timing include= exclude= keep=0
load=$(nproc)
while (($#)); do
  case $1 in
    -n) copies=$2; shift 2 ;;
    -p) preset=$2; shift 2 ;;
    -a | --asan) preset=asan; shift ;;
    -b) build=$2; shift 2 ;;
    -L) label=$2; shift 2 ;;
    -R) include=$2; shift 2 ;;
    -E) exclude=$2; shift 2 ;;
    -l) load=$2; shift 2 ;;
    -k) keep=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "stress-tests.sh: unknown option $1 (-h for help)" >&2; exit 2 ;;
  esac
done
[[ $copies =~ ^[1-9][0-9]*$ ]] || { echo "stress-tests.sh: -n wants a count of 1 or more" >&2; exit 2; }
[[ $load =~ ^[0-9]+$ ]] || { echo "stress-tests.sh: -l wants a count" >&2; exit 2; }
build=${build:-build/$preset}
[[ $build == /* ]] || build=$repo/$build
if [[ ! -f $build/CTestTestfile.cmake ]]; then
  echo "stress-tests.sh: no tests in $build; build them first:" >&2
  echo "  cmake --preset $preset && cmake --build --preset $preset" >&2
  exit 2
fi

# The options CI runs each preset's tests with (CMakePresets.json, .ci/).
case $preset in
  default | ci) ;;
  asan)
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export LSAN_OPTIONS=suppressions=$repo/tests/support/lsan.supp:print_suppressions=0
    ;;
  tsan) export TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1 ;;
  *) echo "stress-tests.sh: preset $preset: not default, asan or tsan" >&2; exit 2 ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/veltra-stress-XXXXXX")

# The tests as ctest would run them: name, timeout, folder, command line.
select=(-L "$label")
[[ -n $include ]] && select+=(-R "$include")
[[ -n $exclude ]] && select+=(-E "$exclude")
ctest --test-dir "$build" -N "${select[@]}" --show-only=json-v1 >"$work/tests.json"
python3 - "$work/tests.json" "$build" >"$work/tests.tsv" <<'EOF'
import json, shlex, sys
tests = json.load(open(sys.argv[1])).get("tests", [])
for t in tests:
    if not t.get("command"):
        continue
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    if props.get("DISABLED"):
        continue
    env = props.get("ENVIRONMENT", [])
    env = [env] if isinstance(env, str) else env
    command = " ".join(shlex.quote(a) for a in ["env"] + env + t["command"])
    timeout = int(float(props.get("TIMEOUT", 1500)))
    folder = props.get("WORKING_DIRECTORY", sys.argv[2])
    print(f"{t['name']}\t{timeout}\t{folder}\t{command}")
EOF
tests=$(wc -l <"$work/tests.tsv")
if ((tests == 0)); then
  echo "stress-tests.sh: no test in $build is labelled $label${include:+ and matches $include}" >&2
  rm -rf "$work"
  exit 2
fi

groups=()
stop() {
  for g in "${groups[@]}"; do kill -- -"$g" 2>/dev/null || true; done
  groups=()
}
trap 'stop; echo "stress-tests.sh: interrupted; logs in $work" >&2; exit 130' INT TERM
trap stop EXIT

# ---- the load ----------------------------------------------------------------
loadText="none"
if ((load > 0)); then
  if command -v stress-ng >/dev/null; then
    setsid stress-ng --cpu "$load" --quiet >/dev/null 2>&1 &
    loadText="stress-ng --cpu $load"
  else
    # Busy on purpose: this is the load, one loop per processor.
    setsid bash -c 'for ((i = 0; i < $1; ++i)); do while :; do :; done & done; wait' load "$load" \
      >/dev/null 2>&1 &
    loadText="$load busy shell loops"
  fi
  groups+=($!)
fi

echo "stress-tests.sh: $tests tests from $build (label $label${include:+, -R $include}${exclude:+, -E $exclude})," \
  "$copies copies side by side, load: $loadText, on $(nproc) processors"
started=$(date +%s)
copyGroups=()
for ((c = 1; c <= copies; ++c)); do
  mkdir -p "$work/copy$c"
  : >"$work/copy$c/results"
  # Each copy starts at another test, so that the copies meet different ones.
  setsid "$BASH" "$0" --copy "$c" "$work/tests.tsv" "$work/copy$c" $(((c - 1) * tests / copies)) &
  groups+=($!)
  copyGroups+=($!)
done
for g in "${copyGroups[@]}"; do wait "$g" || true; done
stop
elapsed=$(($(date +%s) - started))

# ---- the failures, with their output -----------------------------------------
runs=0 failed=0
for ((c = 1; c <= copies; ++c)); do
  while IFS=$'\t' read -r verdict status took name log; do
    runs=$((runs + 1))
    [[ $verdict == pass ]] && { ((keep)) || rm -f "$log"; continue; }
    failed=$((failed + 1))
    echo
    if [[ $verdict == timeout ]]; then
      echo "==== copy $c: $name: timed out (status $status) after $took s"
    else
      echo "==== copy $c: $name: exit $status after $took s"
    fi
    lines=$(wc -l <"$log")
    if ((lines > 400)); then
      echo "(the last 400 of $lines lines; all of them in $log)"
      tail -n 400 "$log"
    else
      cat "$log"
    fi
  done <"$work/copy$c/results"
done
missing=$((copies * tests - runs))

echo
echo "stress-tests.sh: $runs runs of $tests tests in $copies copies, $failed failed," \
  "in $elapsed s, load: $loadText"
if ((failed > 0 || missing > 0)); then
  ((missing > 0)) && echo "stress-tests.sh: $missing runs did not finish" >&2
  echo "stress-tests.sh: logs kept in $work" >&2
  exit 1
fi
if ((keep)); then echo "stress-tests.sh: logs kept in $work"; else rm -rf "$work"; fi
