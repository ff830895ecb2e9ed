#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the README, the man pages and the bash completion say about speeds and
# exit statuses, held against what the built programs do and print. The
# option tables are held against --help by cli_test; the pages' options are
# looked at here as well, since help2man can drop an entry it cannot read.
#
#   tools/check-claims.sh BUILD_DIR
#
# BUILD_DIR is a configured and built tree (the man pages are made with
# help2man as part of the build). Run by ctest as claims_check.
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: tools/check-claims.sh BUILD_DIR}
# shellcheck source=../.ci/checks.sh
source "$source_dir/.ci/checks.sh"
checks_begin claims

readme=$source_dir/README.md
completion=$source_dir/packaging/bash-completion/veltra
cli=$build/cli/veltra-loader-cli
window=$build/ui/qt/veltra-loader
man_dir=$build/packaging/man
work=$(mktemp -d "${TMPDIR:-/tmp}/check-claims.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A page as a reader sees it, at a width where no paragraph is wrapped.
render() { MANWIDTH=1000 MANPAGER=cat man --warnings -l "$man_dir/$1.1.gz" 2>&1; }
# The numbers in text, one a line, in order and without repeats.
numbers() { grep -oE '[0-9]+' | sort -n -u; }
same() {  # same WHAT EXPECTED ACTUAL
  if [[ $2 == "$3" ]]; then
    pass "$1: ${2//$'\n'/ }"
  else
    fail "$1: expected '${2//$'\n'/ }', found '${3//$'\n'/ }'"
  fi
}

if [[ ! -x $cli ]]; then
  fail "no $cli: build veltra-loader-cli first"
  finish
fi
"$cli" --help >"$work/help.txt" || fail "$cli --help failed"
for program in veltra-loader-cli veltra-bootsim; do
  [[ -f $man_dir/$program.1.gz ]] || fail "no man page $man_dir/$program.1.gz (help2man missing?)"
done

# --- speeds ---------------------------------------------------------------
# The --baud entry of --help, up to the next option; its default left out.
help_speeds=$(sed -n '/^  -b, --baud /,/^  -/p' "$work/help.txt" | sed '$d' |
              sed 's/(default [0-9]*)//' | numbers)
[[ -n $help_speeds ]] || fail "no speeds in the --baud entry of --help"
# What the program takes: a speed it refuses is a usage error (2); one it
# takes goes on to the port, which does not exist (3).
accepted=()
for speed in $help_speeds 110 300 1200 12345 14400 57600 76800 128000 230400; do
  "$cli" --baud "$speed" --port "$work/no-such-port" >/dev/null 2>"$work/err.txt"
  status=$?
  case $status in
    3) accepted+=("$speed") ;;
    2) grep -q -- "--baud" "$work/err.txt" || fail "--baud $speed: a usage error that does not name --baud: $(cat "$work/err.txt")" ;;
    *) fail "--baud $speed on a missing port: exit status $status, not 2 or 3" ;;
  esac
done
same "speeds the command line takes = the --help list" "$help_speeds" \
  "$(printf '%s\n' "${accepted[@]}" | numbers)"
readme_speeds=$(grep -E '^\| `-b`, `--baud N` \|' "$readme" | sed 's/(default.*//' | numbers)
same "speeds in the README's option table = the --help list" "$help_speeds" "$readme_speeds"
completion_speeds=$(grep -A1 -E 'veltra-loader-cli\*,--baud' "$completion" | sed -n 's/.*compgen -W //p' |
                    sed 's/\\n/ /g' | numbers)
same "speeds the bash completion offers = the --help list" "$help_speeds" "$completion_speeds"
# The README counts them in words where it tells what the completion does.
count_words=(zero one two three four five six seven eight nine ten eleven twelve)
count=$(echo "$help_speeds" | wc -l)
said=$(tr '\n' ' ' <"$readme" | grep -oE 'the [a-z]+ +speeds after `--baud`' | awk '{print $2}')
same "the README's count of the speeds after --baud" "${count_words[count]}" "$said"
if render veltra-loader-cli >"$work/cli.page"; then
  page_speeds=$(grep -E '^ *-b, --baud' -A1 "$work/cli.page" | sed 's/(default [0-9]*)//' | numbers)
  same "speeds in man veltra-loader-cli = the --help list" "$help_speeds" "$page_speeds"
else
  fail "man -l $man_dir/veltra-loader-cli.1.gz failed: $(head -3 "$work/cli.page")"
fi

# --- exit statuses --------------------------------------------------------
# --help lists one status a line ("  N    text"); a status named inside
# another's text ("129 by SIGHUP") is one without an entry of its own.
sed -n '/^Exit status:$/,/^[^ ]/p' "$work/help.txt" | sed '1d;$d' >"$work/exits.txt"
help_statuses=$(sed -nE 's/^  ([0-9]+) .*/\1/p' "$work/exits.txt" | numbers)
[[ -n $help_statuses ]] || fail "no exit statuses in --help"
folded=$(sed -E 's/^  [0-9]+ //' "$work/exits.txt" | grep -oE '\b1[0-9]{2}\b' | sort -u | tr '\n' ' ')
if [[ -z $folded ]]; then
  pass "--help gives each exit status an entry of its own"
else
  fail "--help names statuses inside another's entry: $folded"
fi
readme_rows=$(sed -n '/^| status | meaning |$/,/^$/p' "$readme" | sed -nE 's/^\| ([^|]*) \|.*/\1/p' |
              grep -v -e '^status$' -e '^---')
if grep -qvxE '[0-9]+' <<<"$readme_rows"; then
  fail "the README's exit status table has a row for more than one status: $(grep -vxE '[0-9]+' <<<"$readme_rows" | tr '\n' ' ')"
fi
same "exit statuses in the README's table = --help's list" "$help_statuses" "$(numbers <<<"$readme_rows")"
# The page's EXIT STATUS section: each entry is its status alone on a line.
page_statuses=$(sed -n '/^EXIT STATUS$/,/^[A-Z]/p' "$work/cli.page" | grep -oxE ' *[0-9]+' | numbers)
same "exit statuses in man veltra-loader-cli = --help's list" "$help_statuses" "$page_statuses"
# Two of them as the program ends: a speed it refuses, a port that is not there.
for case_ in "2:--baud 12345" "3:--port $work/no-such-port"; do
  expected=${case_%%:*}
  # shellcheck disable=SC2086
  "$cli" ${case_#*:} >/dev/null 2>&1
  status=$?
  entry=$(sed -nE "s/^  $expected +//p" "$work/exits.txt")
  if ((status == expected)); then
    pass "veltra-loader-cli ${case_#*:}: exit status $status ($entry)"
  else
    fail "veltra-loader-cli ${case_#*:}: exit status $status, where --help says $expected ($entry)"
  fi
done

# --- the window -----------------------------------------------------------
# Its page is made only where the window is built.
if [[ -f $man_dir/veltra-loader.1.gz ]]; then
  render veltra-loader >"$work/window.page" || fail "man -l veltra-loader.1.gz failed"
  window_page_statuses=$(sed -n '/^EXIT STATUS$/,/^[A-Z]/p' "$work/window.page" | grep -oxE ' *[0-9]+' | numbers)
  window_help_statuses=$("$window" --help | grep -oE 'exit status [0-9]+' | numbers)
  same "exit statuses in man veltra-loader = the window's --help (and 0)" \
    "$(printf '0\n%s\n' "$window_help_statuses" | numbers)" "$window_page_statuses"
  # Without a display: one line and exit status 1, as the page says.
  env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$window" >"$work/window.out" 2>&1 </dev/null
  status=$?
  said=$(cat "$work/window.out")
  lines=$(wc -l <"$work/window.out")
  if ((status == 1 && lines == 1)) && grep -qF -- "$said" <(tr -s ' \n' ' ' <"$work/window.page"); then
    pass "the window without a display: exit status 1 and the one line its page quotes ($said)"
  else
    fail "the window without a display: exit status $status, $lines lines ($said); its page must say the status and quote the line"
  fi
  if grep -qi 'SIGABRT' "$work/window.page"; then fail "man veltra-loader still speaks of SIGABRT"; fi
fi

# --- every option --help shows is on its page -----------------------------
for program in veltra-loader-cli veltra-bootsim veltra-loader; do
  case $program in
    veltra-loader-cli) binary=$cli ;;
    veltra-bootsim) binary=$build/sim/veltra-bootsim ;;
    veltra-loader) binary=$window ;;
  esac
  [[ -f $man_dir/$program.1.gz && -x $binary ]] || continue
  page=$(render "$program")
  missing=()
  for option in $("$binary" --help | sed -nE 's/^[[:space:]]+(-[-[:alnum:]]+).*/\1/p'); do
    grep -qF -- "$option" <<<"$page" || missing+=("$option")
  done
  if ((${#missing[@]} == 0)); then
    pass "man $program shows every option of its --help"
  else
    fail "man $program lacks ${missing[*]}"
  fi
done

finish
