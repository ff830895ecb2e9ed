#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Linux packages, tried as a user gets them: makes the .deb and the
# .tar.gz from a build, checks the .deb with lintian, installs it with
# apt-get, uses what it installed (and nothing from the build or the
# repository's programs), then purges it and checks that none of its files
# stayed behind.
#
#   bash .ci/package.sh [BUILD_DIR]     BUILD_DIR defaults to build/default
#
# Installs system-wide, so it needs root (or sudo), and takes a lock so that
# two runs on one machine do not meet. A veltra-loader already installed is
# purged first. Prints one PASS or FAIL line per check and ends with
# "N passed, M failed"; the exit status is 0 only when nothing failed.
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/default}
[[ $build == /* ]] || build=$repo/$build

source "$repo/.ci/checks.sh"
checks_begin package

sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
apt_get() { DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -y -qq "$@"; }

work=$(mktemp -d)
chmod 755 "$work"  # apt fetches the local .deb as its own unprivileged user
trap 'rm -rf "$work"' EXIT

"$repo/tools/install-deps.sh" package >/dev/null || { fail "installing the packaging tools"; finish; }

exec 9>/tmp/veltra-loader-package.lock
flock -w 900 9 || { fail "another package check kept the lock for 15 minutes"; finish; }

# --- the packages -------------------------------------------------------------
# Configured again so that a help2man installed just now is found.
if cmake "$build" >"$work/configure.log" 2>&1 &&
   cmake --build "$build" -j2 >"$work/build.log" 2>&1 &&
   (cd "$build" && cpack -G "DEB;TGZ" -B "$work/out") >"$work/cpack.log" 2>&1; then
  pass "cpack: $(cd "$work/out" && ls -- *.deb *.tar.gz | paste -sd' ')"
else
  tail -n 40 "$work/configure.log" "$work/build.log" "$work/cpack.log" 2>/dev/null
  fail "building the packages"
  finish
fi
deb=$(ls "$work"/out/*.deb)
tgz=$(ls "$work"/out/*.tar.gz)
version=$(dpkg-deb -f "$deb" Version)
dpkg -c "$deb" >"$work/dpkg-c.txt"
# Without bash-completion the completion files would do nothing, silently.
if [[ $(dpkg-deb -f "$deb" Recommends) == *bash-completion* ]]; then
  pass "the .deb recommends bash-completion"
else
  fail "the .deb does not recommend bash-completion: $(dpkg-deb -f "$deb" Recommends)"
fi
cp "$deb" "$build/"  # kept for a look afterwards

# Errors fail; everything lintian says is shown.
lintian --fail-on error --display-info --pedantic "$deb" >"$work/lintian.txt" 2>&1
lintian_status=$?
sed 's/^/  lintian: /' "$work/lintian.txt" | grep -v 'running with root privileges'
if ((lintian_status == 0)); then
  pass "lintian: no errors ($(grep -c '^W:' "$work/lintian.txt") warnings, $(grep -c '^I:' "$work/lintian.txt") infos)"
else
  fail "lintian reports errors"
fi

# The tarball holds the same files as the .deb, under one folder instead of /usr.
files_of_deb() { awk '$1 !~ /^d/ { print $6 }' "$work/dpkg-c.txt" | sed 's|^\./usr/||' | sort; }
files_of_tgz() { tar -tvzf "$tgz" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^[^/]*/||' | sort; }
if diff <(files_of_deb) <(files_of_tgz) >"$work/tgz.diff"; then
  pass "the .tar.gz holds the .deb's $(files_of_deb | wc -l) files"
else
  cat "$work/tgz.diff"
  fail "the .tar.gz and the .deb differ"
fi

# --- install ------------------------------------------------------------------
if dpkg-query -W -f='${Status}' veltra-loader 2>/dev/null | grep -q installed; then
  echo "purging the veltra-loader installed before this check"
  apt_get purge veltra-loader >/dev/null 2>&1
fi
# What of the package's paths the machine had before: only those may remain.
awk '{ print $6 }' "$work/dpkg-c.txt" | sed 's|^\./|/|; s|/$||' | grep -v '^$' >"$work/paths.txt"
while read -r p; do [[ -e $p ]] && echo "$p"; done <"$work/paths.txt" >"$work/existed.txt"

# Slim images tell dpkg to leave out man pages and documents: not this one's.
if apt_get install -o Dpkg::Options::=--path-include=/usr/share/man/man1/veltra-* \
     -o Dpkg::Options::=--path-include=/usr/share/doc/veltra-loader/* \
     "$deb" >"$work/install.log" 2>&1 &&
   dpkg-query -W -f='${Status} ${Version}' veltra-loader | grep -q "install ok installed $version"; then
  pass "apt-get install $(basename "$deb")"
else
  cat "$work/install.log"
  fail "apt-get install $(basename "$deb")"
  finish
fi
dpkg -L veltra-loader >"$work/dpkg-L.txt"

# --- use it, from the installed files only ------------------------------------
user=$work/user
mkdir -p "$user"
cp "$repo/resources/picprog.hex" "$user/expected.hex"  # what the device must hold
as_user() { (cd "$user" && env -i PATH=/usr/bin:/bin HOME="$user" LANG=C.UTF-8 "$@"); }

for program in veltra-loader-cli veltra-bootsim veltra-loader; do
  where=$(as_user bash -c "command -v $program")
  said=$(as_user "$program" --version 2>&1)
  if [[ $where == /usr/bin/$program && $said == "$program $version" ]]; then
    pass "$program --version: $said"
  else
    fail "$program --version: '$said' from '$where', not '$program $version' from /usr/bin"
  fi
done

as_user veltra-bootsim --compare expected.hex --timeout-s 60 >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^PORT ' "$work/sim.out" && break; sleep 0.1; done
port=$(sed -n 's/^PORT //p' "$work/sim.out")
[[ -n $port ]] || kill "$sim_pid" 2>/dev/null
as_user timeout 60 veltra-loader-cli --port "$port" >"$work/cli.out" 2>&1
cli_status=$?
wait "$sim_pid"
sim_status=$?
if ((cli_status == 0 && sim_status == 0)) && grep -qxF "End of writing. All OK !" "$work/cli.out" &&
   ! grep -q "rror" "$work/cli.out"; then
  pass "installed veltra-loader-cli wrote the image into the installed veltra-bootsim: \"End of writing. All OK !\", memory equals the image"
else
  cat "$work/cli.out" "$work/sim.err"
  fail "write into the installed simulator (cli exit $cli_status, simulator exit $sim_status, port '$port')"
fi

# Every page renders without a warning and shows each option the program's
# --help lists, its exit statuses and an example.
for program in veltra-loader-cli veltra-bootsim veltra-loader; do
  page=$(grep "/man1/$program\.1" "$work/dpkg-L.txt")
  why=()
  if [[ -z $page || ! -f $page ]]; then
    why+=("not installed")
  else
    warnings=$(as_user env MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [[ -z $warnings ]] || why+=("warnings: $warnings")
    # Read back at a width where no paragraph is wrapped, so that no option
    # is hyphenated and no line is justified.
    as_user env MANWIDTH=1000 MANPAGER=cat man "$program" >"$work/page.txt" 2>&1 || why+=("man $program fails")
    # The exit statuses are a section of their own or, where --help lists
    # them, a part of the description.
    grep -qiE '^ *exit +status' "$work/page.txt" || why+=("no exit status")
    grep -q '^EXAMPLES' "$work/page.txt" || why+=("no EXAMPLES")
    for option in $(as_user "$program" --help | sed -nE 's/^[[:space:]]+(-[-[:alnum:]]+).*/\1/p'); do
      grep -qF -- "$option" "$work/page.txt" || why+=("no $option")
    done
  fi
  if ((${#why[@]} == 0)); then
    pass "man $program: no warnings, every option, the exit statuses, EXAMPLES"
  else
    fail "man page of $program: ${why[*]}"
  fi
done

desktop=/usr/share/applications/veltra-loader.desktop
if out=$(desktop-file-validate "$desktop" 2>&1) && [[ -z $out ]] &&
   grep -qx 'Name=Veltra Loader' "$desktop"; then
  pass "desktop-file-validate $desktop: \"Veltra Loader\" in the menu"
else
  fail "desktop entry: ${out:-no Name=Veltra Loader}"
fi
missing=()
for size in 16 32 48 64 128 256; do
  icon=/usr/share/icons/hicolor/${size}x${size}/apps/veltra-loader.png
  file -b "$icon" 2>/dev/null | grep -q "PNG image data, $size x $size" || missing+=("$icon")
done
if ((${#missing[@]} == 0)); then pass "menu icon in 6 hicolor sizes"; else fail "icons: ${missing[*]}"; fi

offered=$(as_user bash -c '
  source /usr/share/bash-completion/completions/veltra-loader-cli
  COMP_WORDS=(veltra-loader-cli --po); COMP_CWORD=1
  COMP_LINE="veltra-loader-cli --po"; COMP_POINT=${#COMP_LINE}
  _veltra_complete veltra-loader-cli --po veltra-loader-cli
  printf "%s\n" "${COMPREPLY[@]}"')
if [[ $offered == --port ]]; then
  pass "bash completion: veltra-loader-cli --po<TAB> offers --port"
else
  fail "bash completion: veltra-loader-cli --po<TAB> offers '$offered'"
fi

missing=()
for f in copyright changelog.gz README.md LICENSE CHANGELOG.md; do
  [[ -f /usr/share/doc/veltra-loader/$f ]] || missing+=("/usr/share/doc/veltra-loader/$f")
done
if ((${#missing[@]} == 0)); then pass "documents in /usr/share/doc/veltra-loader"; else fail "missing: ${missing[*]}"; fi

firmware=(/usr/share/veltra-loader/firmware/veltra-boot-*.hex)
if ((${#firmware[@]} == 28)) && [[ -f ${firmware[0]} && -f /usr/share/veltra-loader/firmware/veltra-boot.asm ]]; then
  pass "the bootloader firmware in /usr/share/veltra-loader/firmware: 28 .hex files and the source"
else
  fail "the bootloader firmware in /usr/share/veltra-loader/firmware: ${firmware[*]}"
fi

# --- purge --------------------------------------------------------------------
if apt_get purge veltra-loader >"$work/purge.log" 2>&1 &&
   ! dpkg-query -W -f='${Status}' veltra-loader 2>/dev/null | grep -q installed; then
  left=()
  while read -r p; do
    [[ -e $p ]] && ! grep -qxF "$p" "$work/existed.txt" && left+=("$p")
  done < <(cat "$work/paths.txt" "$work/dpkg-L.txt")
  if ((${#left[@]} == 0)); then
    pass "apt-get purge: none of the package's $(wc -l <"$work/dpkg-L.txt") paths is left"
  else
    fail "left after purge: ${left[*]}"
  fi
else
  cat "$work/purge.log"
  fail "apt-get purge veltra-loader"
fi

finish
