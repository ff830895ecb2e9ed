#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs, from Debian's archive, whatever of the build and test tools is
# missing. Safe to run again: it installs nothing that is already there.
#   tools/install-deps.sh          the Linux build, its tests and the window
#   tools/install-deps.sh windows  also the mingw-w64 cross build and Wine
#   tools/install-deps.sh package  also what makes and checks the .deb (the
#                                  man pages, lintian, the menu entry's check)
# The groups combine: tools/install-deps.sh windows package.
set -euo pipefail

# ser2net: the tests of ports over the network start one on 127.0.0.1.
packages=(cmake g++ make libgtest-dev nlohmann-json3-dev qt6-base-dev clang clang-format libclang-rt-14-dev fonts-liberation xvfb xauth xdotool imagemagick
          gputils gpsim gpsim-dev libglib2.0-dev pkg-config ser2net)
for group in "$@"; do
  case $group in
    windows) packages+=(g++-mingw-w64-x86-64-posix mingw-w64-tools googletest wine wine64 fonts-wine) ;;
    package) packages+=(help2man dpkg-dev file lintian man-db desktop-file-utils) ;;
    *) echo "install-deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
