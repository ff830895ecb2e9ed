#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows part of CI: cross-builds the .exe files with mingw-w64 and runs
# them under Wine against the Linux simulated device.
#
#   bash .ci/wine.sh [BOOTSIM [PRESET]]
#
# BOOTSIM is the Linux veltra-bootsim (default build/default/sim/veltra-bootsim,
# built by the Linux part). PRESET is the Windows configure preset, "windows"
# (the default) or "windows-ci" (the same with warnings as errors); the build
# goes to build/PRESET, or to $VELTRA_WIN_BUILD with the windows preset's
# settings when that is set.
# Checks:
#   the .zip for Windows is made with cpack and unpacked into an empty folder;
#   (b), (c) and (d) run the .exe files from there
#   (a) the Windows unit tests, through ctest and Wine, on a virtual X server;
#       the window's geometry once more on a 120-dpi screen
#   (b) veltra-loader-cli.exe writes the image into the simulated device
#   (c) the same with the device silent after data packet 5: the Write fails;
#       and with --packet-bytes 32: the same memory in 512 packets
#   (f) two devices at once: COM1 and COM2 mapped to two simulators
#   (d) veltra-loader.exe: Write clicked on the window, the device holds the
#       image, the window closes on Alt+F4 (screenshot in the build folder)
#   (i) veltra-loader-cli.exe writes our bootloader's chip in gpsim (bridge on a
#       pseudo-terminal, mapped to COM1); program memory read back
#   (j) veltra-loader.exe does the same from the window: Write clicked with the
#       chip's supply off, switched on once the wait has begun
#       (tools/gpsim-window-wine.sh)
#   (e) veltra-loader-cli.exe --list-ports (plain and --json) shows COM1
#   (f) veltra-loader.exe imports only the system DLLs it always did;
#       veltra-loader-cli.exe imports neither user32, gdi32 nor setupapi, and
#       its Write in (b) loads none of them
#   (g) a port above COM12: COM15 mapped to a simulator is listed by the CLI,
#       picked in the window with the keyboard and written; gone from the
#       CLI's list once unmapped (tools/wine-high-port.sh)
#   (j) two veltra-loader-cli.exe started together on one --serial-file, COM1
#       and COM2 mapped to two simulators: each device its own number, the
#       counter at the next unused one
#   (h) veltra-loader-cli.exe writes through rfc2217:// to ser2net on
#       127.0.0.1 in front of a simulator, and imports Winsock (ws2_32) for it
# Prints one PASS or FAIL line per check and ends with "N passed, M failed";
# the exit status is 0 only when nothing failed.
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
sim=${1:-build/default/sim/veltra-bootsim}
[[ $sim == /* ]] || sim=$repo/$sim
preset=${2:-windows}
build=${VELTRA_WIN_BUILD:-$repo/build/$preset}
image=$repo/resources/picprog.hex

source "$repo/.ci/checks.sh"
checks_begin wine

# --- tools ------------------------------------------------------------------
"$repo/tools/install-deps.sh" windows >/dev/null || { fail "installing the Windows tools"; finish; }

# --- build ------------------------------------------------------------------
mkdir -p "$build"
if [[ -n ${VELTRA_WIN_BUILD:-} ]]; then
  configure=(cmake -S "$repo" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake"
             -DCMAKE_BUILD_TYPE=Release -DVELTRA_QT=OFF -DVELTRA_BENCH=OFF)
else
  configure=(cmake --preset "$preset")
fi
if "${configure[@]}" >"$build/configure.log" 2>&1 &&
   cmake --build "$build" -j2 >"$build/build.log" 2>&1; then
  pass "Windows build (mingw-w64)"
else
  tail -n 40 "$build/configure.log" "$build/build.log"
  fail "Windows build (mingw-w64)"
  finish
fi

# --- the .zip -------------------------------------------------------------------
# What a Windows user downloads. The programs run below are the ones unpacked
# from it into an empty folder, not the build's.
rm -rf "$build/zip" "$build/unzipped"
mkdir -p "$build/unzipped"
zip=
if (cd "$build" && cpack -G ZIP -B "$build/zip") >"$build/cpack.log" 2>&1; then
  zip=$(ls "$build"/zip/*.zip 2>/dev/null | head -n1)
fi
if [[ -n $zip ]] && (cd "$build/unzipped" && cmake -E tar xf "$zip"); then
  folder=$(ls -d "$build"/unzipped/*/ | head -n1)
  folder=${folder%/}
  held=$(cd "$build/unzipped" && find . -mindepth 1 | sort | paste -sd' ')
  files=(CHANGELOG.md LICENSE.txt README.md veltra-loader-cli.exe veltra-loader.exe firmware firmware/veltra-boot.asm)
  for chip in 16f877a 16f876a 16f874a 16f873a; do
    for baud in 2400 4800 9600 19200 38400 56000 115200; do files+=("firmware/veltra-boot-$chip-$baud.hex"); done
  done
  want=$({ echo "./${folder##*/}"; printf "./${folder##*/}/%s\n" "${files[@]}"; } | sort | paste -sd' ')
  if [[ $held == "$want" ]]; then
    pass "Windows zip $(basename "$zip"): the two .exe files, README.md, CHANGELOG.md, LICENSE.txt and the bootloader's firmware folder in one folder"
  else
    fail "Windows zip $(basename "$zip") holds: $held"
  fi
else
  cat "$build/cpack.log"
  fail "Windows zip"
  finish
fi
cli=$folder/veltra-loader-cli.exe
gui=$folder/veltra-loader.exe

# (f) -----------------------------------------------------------------------------
# SetupAPI is for the command line's port list; the window must not need it.
want_dlls="COMCTL32.dll GDI32.dll KERNEL32.dll MSIMG32.dll msvcrt.dll USER32.dll"
dlls=$(x86_64-w64-mingw32-objdump -p "$gui" | sed -n 's/^\s*DLL Name: //p' | sort -f | xargs)
if [[ $dlls == "$want_dlls" ]]; then
  pass "veltra-loader.exe imports only $want_dlls"
else
  fail "veltra-loader.exe imports \"$dlls\", not \"$want_dlls\""
fi
# A console process holding user32 or gdi32 is no longer told of log-off and
# shutdown; setupapi would bring user32 in.
unwanted="GDI32.dll SETUPAPI.dll USER32.dll"
dlls=$(x86_64-w64-mingw32-objdump -p "$cli" | sed -n 's/^\s*DLL Name: //p' | sort -f | xargs)
bad=$(comm -12 <(tr ' ' '\n' <<<"${dlls^^}") <(tr ' ' '\n' <<<"${unwanted^^}") | xargs)
if [[ -n $dlls && -z $bad ]]; then
  pass "veltra-loader-cli.exe imports $dlls (none of $unwanted)"
else
  fail "veltra-loader-cli.exe imports \"$dlls\" (unwanted: \"$bad\")"
fi

# --- Wine ---------------------------------------------------------------------
# Everything Wine does from here on happens in a prefix of the build's own.
source "$repo/tools/wine-common.sh"
init_prefix || { fail "wineboot"; finish; }
start_xvfb 1024x768 || { fail "Xvfb"; finish; }
start_wine

# (a) ---------------------------------------------------------------------------
if timeout 300 ctest --test-dir "$build" -j1 --output-on-failure >"$work/ctest.log" 2>&1; then
  count=$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$work/ctest.log" | tail -n1)
  pass "Windows unit tests under Wine (${count:-?} tests)"
else
  tail -n 60 "$work/ctest.log"
  fail "Windows unit tests under Wine"
fi
# The window's geometry again on a 120-dpi screen, the form's own size.
desktop='HKCU\Control Panel\Desktop'
if wine reg add "$desktop" /v LogPixels /t REG_DWORD /d 120 /f >/dev/null 2>&1 && start_wine &&
   timeout 120 ctest --test-dir "$build" -j1 --output-on-failure \
     -R 'WinViewTest\.(TheWindowIsFixed|ControlsSit)' >"$work/ctest120.log" 2>&1 &&
   ! grep -q 'Skipped' "$work/ctest120.log"; then
  pass "Windows window geometry at 120 dpi"
else
  tail -n 60 "$work/ctest120.log"
  fail "Windows window geometry at 120 dpi"
fi
wine reg delete "$desktop" /v LogPixels /f >/dev/null 2>&1
start_wine

# (b), (c) ------------------------------------------------------------------------
version=$(sed -n 's/^project(VeltraLoader VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
said=$(timeout 60 wine "$cli" --version 2>&1 | tr -d '\r')
if [[ $said == "veltra-loader-cli $version" ]]; then
  pass "veltra-loader-cli.exe --version from the zip: $said"
else
  fail "veltra-loader-cli.exe --version from the zip: '$said', not 'veltra-loader-cli $version'"
fi

# Instant writes: the chip's own times go through Wine in the gpsim run.
start_sim() { start_sim_on_com1 "$sim" --compare "$image" --timeout-s 120 --write-times instant "$@"; }

# Waits up to $1 s for the simulator to end by itself; gives its status.
wait_sim() {
  for _ in $(seq $(($1 * 10))); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid"
}

run_cli() {
  timeout 120 env WINEDEBUG=${cli_debug:-$WINEDEBUG} wine "$cli" --port COM1 "$@" >"$work/cli.out" \
    2>"$work/cli.err"
  cli_status=$?
  cat "$work/cli.out" "$work/cli.err" >"$work/cli.all"
}

has() { grep -qF -- "$1" "$work/cli.all"; }

if [[ ! -x $sim ]]; then
  fail "CLI write: no simulator at $sim (build the Linux part first)"
  fail "CLI write with a silent device: no simulator"
  fail "window write: no simulator"
  finish
fi

if start_sim; then
  # Wine's trace of the DLLs each process loads, to see what the Write brings in.
  cli_debug=-all,+pid,+loaddll run_cli
  wait_sim 10
  sim_status=$?
  if ((cli_status == 0)) && has "End of writing. All OK !" && ((sim_status == 0)); then
    pass "CLI write over Wine's COM1: exit 0, \"End of writing. All OK !\", device memory equals the image"
  else
    cat "$work/cli.all" "$work/sim.err"
    fail "CLI write over Wine's COM1 (cli exit $cli_status, simulator exit $sim_status)"
  fi
  # Only the CLI's own process: Wine's helper processes load user32 of their own.
  cli_pid=$(sed -n 's/^\([0-9a-f]*\):.*Loaded L".*veltra-loader-cli\.exe".*/\1/p' "$work/cli.err" | head -n1)
  loaded=$(grep "^${cli_pid:-none}:.*Loaded L\"" "$work/cli.err" | sed 's/.*Loaded L"\([^"]*\)".*/\1/; s/.*\\//' |
           tr '[:lower:]' '[:upper:]' | sort -u | xargs)
  hit=$(comm -12 <(tr ' ' '\n' <<<"$loaded") <(tr ' ' '\n' <<<"${unwanted^^}") | xargs)
  if [[ -n $cli_pid && $loaded == *KERNEL32.DLL* && -z $hit ]]; then
    pass "CLI write under Wine loads none of $unwanted"
  else
    fail "CLI write under Wine loaded \"${hit:-?}\" (process ${cli_pid:-not found}: $loaded)"
  fi
else
  cat "$work/sim.err"
  fail "CLI write: the simulator did not start"
fi

if start_sim --no-answer 5; then
  run_cli
  wait_sim 0
  why=()
  ((cli_status == 5)) || why+=("exit $cli_status, not 5 (no answer)")
  for text in "Timeout of communication !" "Wrong writing !" "Writing error !"; do
    has "$text" || why+=("no \"$text\"")
  done
  has "All OK" && why+=("says All OK")
  if ((${#why[@]} == 0)); then
    pass "CLI write, device silent after packet 5: timeout, \"Wrong writing !\", \"Writing error !\", exit 5"
  else
    cat "$work/cli.all"
    fail "CLI write, device silent after packet 5: ${why[*]}"
  fi
else
  cat "$work/sim.err"
  fail "CLI write with a silent device: the simulator did not start"
fi

if start_sim; then
  run_cli --packet-bytes 32
  wait_sim 10
  sim_status=$?
  if ((cli_status == 0)) && has "End of writing. All OK !" && ((sim_status == 0)) &&
    grep -qF "data packets 512 (good 512," "$work/sim.err"; then
    pass "CLI write with --packet-bytes 32: exit 0, device memory equals the image, 512 data packets"
  else
    cat "$work/cli.all" "$work/sim.err"
    fail "CLI write with --packet-bytes 32 (cli exit $cli_status, simulator exit $sim_status)"
  fi
else
  cat "$work/sim.err"
  fail "CLI write with --packet-bytes 32: the simulator did not start"
fi

# (i) -----------------------------------------------------------------------------
# The same CLI into our bootloader on a PIC16F877A in gpsim, its line on a
# pseudo-terminal through the bridge that the Linux part built: at 115,200
# baud in 32-byte packets, the fastest the kernel32 backend is asked for.
linux_build=$(cd "$(dirname "$sim")/.." && pwd)
gpsim_fw=$linux_build/firmware/veltra-boot-16f877a-115200.hex
gpsim_module=$linux_build/sim/gpsim/libveltra-gpsim.so

if [[ -f $gpsim_fw && -f $gpsim_module ]]; then
  gdir=$work/gpsim
  "$repo/tools/gpsim-device.sh" --hex "$gpsim_fw" --dir "$gdir" --module "$gpsim_module" \
    --pace fast --supply-at 300 >"$work/gpsim-device.log" 2>&1 &
  gpsim_pid=$!
  for _ in $(seq 200); do grep -q ' pty /dev/' "$gdir/bridge.log" 2>/dev/null && break; sleep 0.05; done
  gpsim_tty=$(sed -n 's/.* pty \(\/dev\/[^ ]*\)$/\1/p' "$gdir/bridge.log" 2>/dev/null | head -n1)
  if [[ -n $gpsim_tty ]] &&
     wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$gpsim_tty" /f >/dev/null 2>&1; then
    start_wine
    run_cli --baud 115200 --packet-bytes 32
    echo halt >"$gdir/ctl"
    for _ in $(seq 300); do kill -0 "$gpsim_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$gpsim_pid" 2>/dev/null
    wait "$gpsim_pid"
    differ=$(rom_differences "$image" "$gdir/rom.txt")
    if ((cli_status == 0)) && has "End of writing. All OK !" && [[ $differ == 0 ]]; then
      pass "CLI write over Wine's COM1 at 115,200 baud into the bootloader in gpsim: exit 0, \"End of writing. All OK !\", program memory equals the image"
    else
      cat "$work/cli.all" "$gdir/bridge.log"
      fail "CLI write into gpsim (cli exit $cli_status, $differ words differ)"
    fi
  else
    kill "$gpsim_pid" 2>/dev/null
    cat "$work/gpsim-device.log"
    fail "CLI write into gpsim: the bridge gave no pseudo-terminal"
  fi
else
  fail "CLI write into gpsim: no $gpsim_fw or $gpsim_module (the Linux part builds them where gpsim-dev and gputils are installed)"
fi

# (j) -----------------------------------------------------------------------------
# The window, as the desk uses it, into the same chip.
if [[ -f $gpsim_fw && -f $gpsim_module ]]; then
  wineserver -k 2>/dev/null || true
  if VELTRA_LOADER_EXE=$gui timeout 240 bash "$repo/tools/gpsim-window-wine.sh" "$build" "$linux_build" \
       >"$work/gpsim-window.log" 2>&1; then
    pass "window under Wine into the bootloader in gpsim: supply switched on after the wait began, program memory equals the image"
  else
    cat "$work/gpsim-window.log"
    fail "window under Wine into gpsim"
  fi
else
  fail "window into gpsim: no $gpsim_fw or $gpsim_module"
fi

# (e) -----------------------------------------------------------------------------
if start_sim; then
  timeout 60 wine "$cli" --list-ports >"$work/list.out" 2>"$work/list.err"
  list_status=$?
  timeout 60 wine "$cli" --list-ports --json >"$work/list.json" 2>>"$work/list.err"
  json_status=$?
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  if ((list_status == 0 && json_status == 0)) &&
     awk '$1 == "COM1" { found = 1 } END { exit !found }' "$work/list.out" &&
     python3 -c 'import json, sys; sys.exit(not any(p["name"] == "COM1" for p in json.load(open(sys.argv[1]))))' \
       "$work/list.json"; then
    pass "CLI --list-ports and --list-ports --json under Wine: COM1 listed, the name first"
  else
    cat "$work/list.out" "$work/list.json" "$work/list.err"
    fail "CLI --list-ports under Wine (exit $list_status, --json exit $json_status)"
  fi
else
  cat "$work/sim.err"
  fail "CLI --list-ports: the simulator did not start"
fi

# (f) -----------------------------------------------------------------------------
# Two devices at once: COM1 and COM2 mapped to two simulators.
gang_sims() {
  local i out
  gang_pids=()
  for i in 1 2; do
    out=$work/gang$i
    "$sim" --compare "$image" --timeout-s 120 >"$out.out" 2>"$out.err" &
    gang_pids+=($!)
    pids+=($!)
    for _ in $(seq 300); do grep -q '^PORT ' "$out.out" 2>/dev/null && break; sleep 0.1; done
    local p
    p=$(sed -n 's/^PORT //p' "$out.out")
    [[ -n $p ]] || return 1
    wine reg add 'HKLM\Software\Wine\Ports' /v "COM$i" /d "$p" /f >/dev/null 2>&1 || return 1
  done
  start_wine
}
if gang_sims; then
  timeout 120 wine "$cli" --port COM1 --port COM2 >"$work/gang.out" 2>"$work/gang.err"
  gang_status=$?
  sim_statuses=()
  for pid in "${gang_pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill "$pid" 2>/dev/null
    wait "$pid"
    sim_statuses+=($?)
  done
  if ((gang_status == 0)) && [[ ${sim_statuses[*]} == "0 0" ]] &&
     grep -qF "COM1: End of writing. All OK !" "$work/gang.out" &&
     grep -qF "COM2: End of writing. All OK !" "$work/gang.out" &&
     grep -qF "2 of 2 written" "$work/gang.out"; then
    pass "CLI gang write of COM1 and COM2 under Wine: both written, both memories equal the image"
  else
    cat "$work/gang.out" "$work/gang.err" "$work"/gang?.err
    fail "CLI gang write under Wine (cli exit $gang_status, simulators ${sim_statuses[*]})"
  fi
else
  cat "$work"/gang?.err
  fail "CLI gang write: the simulators did not start"
fi
wine reg delete 'HKLM\Software\Wine\Ports' /v COM2 /f >/dev/null 2>&1 || true

# (j) -----------------------------------------------------------------------------
# Two command lines started together on one counter (two fixtures on one PC):
# each device gets a number of its own, read back from its EEPROM.
shared_counter_check() {
  local i out p statuses=() numbers
  local -a cli_pids=() dump_pids=()
  for i in 1 2; do
    out=$work/shared$i
    rm -f "$out.hex"
    "$sim" --dump "$out.hex" --timeout-s 120 >"$out.out" 2>"$out.err" &
    dump_pids+=($!)
    pids+=($!)
    for _ in $(seq 300); do grep -q '^PORT ' "$out.out" 2>/dev/null && break; sleep 0.1; done
    p=$(sed -n 's/^PORT //p' "$out.out")
    [[ -n $p ]] || { echo "the simulator did not start"; return 1; }
    wine reg add 'HKLM\Software\Wine\Ports' /v "COM$i" /d "$p" /f >/dev/null 2>&1 || return 1
  done
  start_wine
  printf ':020000040000FA\n:04000000AA15AA157E\n:00000001FF\n' >"$work/small.hex"
  rm -f "$work/counter" "$work/counter.lock"
  for i in 1 2; do
    (cd "$work" && timeout 120 wine "$cli" --port "COM$i" --image small.hex --serial 1000 \
       --serial-file counter --serial-at 0x2100 >"$work/shared$i.cli" 2>&1) &
    cli_pids+=($!)
  done
  for p in "${cli_pids[@]}"; do wait "$p"; statuses+=($?); done
  for p in "${dump_pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill "$p" 2>/dev/null
    wait "$p"
  done
  # The number is at EEPROM words 0x2100-0x2101, low byte first.
  numbers=$(python3 - "$work/shared1.hex" "$work/shared2.hex" <<'EOF'
import sys
found = []
for path in sys.argv[1:]:
    words = {}
    for line in open(path):
        b = bytes.fromhex(line.strip()[1:])
        if b[3] == 0:
            for i in range(0, b[0] - 1, 2):
                words[((b[1] << 8 | b[2]) + i) // 2] = b[4 + i] | b[5 + i] << 8
    found.append(str(words.get(0x2100, 0) | words.get(0x2101, 0) << 8))
print(" ".join(sorted(found)))
EOF
  )
  echo "exit statuses ${statuses[*]}, numbers stored $numbers, counter $(cat "$work/counter")"
  [[ ${statuses[*]} == "0 0" && $numbers == "1000 1001" && $(cat "$work/counter") == 1002 ]]
}
if shared_counter_check >"$work/shared.log" 2>&1; then
  pass "two CLIs under Wine on one --serial-file: numbers 1000 and 1001 stored, the counter at 1002"
else
  cat "$work/shared.log" "$work"/shared?.cli "$work"/shared?.err
  fail "two CLIs under Wine on one --serial-file"
fi
wine reg delete 'HKLM\Software\Wine\Ports' /v COM2 /f >/dev/null 2>&1 || true

# (h) -----------------------------------------------------------------------------
# A port over the network: ser2net on 127.0.0.1 in front of a simulator, the
# Windows CLI connecting to it through Winsock.
cli_dlls=$(x86_64-w64-mingw32-objdump -p "$cli" | sed -n 's/^\s*DLL Name: //p' | xargs)
if [[ " $cli_dlls " == *" WS2_32.dll "* ]]; then
  pass "veltra-loader-cli.exe imports WS2_32.dll for ports over the network ($cli_dlls)"
else
  fail "veltra-loader-cli.exe does not import WS2_32.dll ($cli_dlls)"
fi
if start_simulator "$sim" --compare "$image" --timeout-s 120; then
  # A free port is free only until someone binds it, and another run may
  # beside this one: when the listener on it is not this ser2net's, it starts
  # again on another.
  for _ in 1 2 3 4 5; do
    net_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    printf 'connection: &fixture\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%s\n  connector: serialdev,%s,19200n81,local\n' \
      "$net_port" "$port" >"$work/ser2net.yaml"
    ser2net -n -u -c "$work/ser2net.yaml" -P "$work/ser2net.pid" >"$work/ser2net.log" 2>&1 &
    ser2net_pid=$!
    pids+=($ser2net_pid)
    listening=$(printf '0100007F:%04X' "$net_port")
    ours=0
    for _ in $(seq 50); do
      inode=$(awk -v a="$listening" '$2 == a && $4 == "0A" { print $10; exit }' /proc/net/tcp)
      if [[ -n $inode ]]; then
        ls -l "/proc/$ser2net_pid/fd" 2>/dev/null | grep -qF "socket:[$inode]" && ours=1
        break
      fi
      sleep 0.1
    done
    ((ours)) && break
    kill "$ser2net_pid" 2>/dev/null
    wait "$ser2net_pid" 2>/dev/null
  done
  timeout 120 wine "$cli" --port "rfc2217://127.0.0.1:$net_port" >"$work/net.out" 2>"$work/net.err"
  net_status=$?
  wait_sim 10
  sim_status=$?
  kill "$ser2net_pid" 2>/dev/null
  if ((net_status == 0 && sim_status == 0)) && grep -qF "End of writing. All OK !" "$work/net.out"; then
    pass "CLI write under Wine through rfc2217://127.0.0.1:$net_port (ser2net): exit 0, device memory equals the image"
  else
    cat "$work/net.out" "$work/net.err" "$work/sim.err" "$work/ser2net.log"
    fail "CLI write under Wine through ser2net (cli exit $net_status, simulator exit $sim_status)"
  fi
else
  cat "$work/sim.err"
  fail "CLI write through ser2net: the simulator did not start"
fi

# (d) -----------------------------------------------------------------------------
wineserver -k 2>/dev/null || true
if VELTRA_LOADER_EXE=$gui timeout 240 bash "$repo/tools/screenshot-wine.sh" "$build" "$sim" "$build/screenshot-wine.png" \
     >"$work/shot.log" 2>&1; then
  pass "window under Wine: Write clicked, device memory equals the image, Alt+F4 closes ($build/screenshot-wine.png)"
else
  cat "$work/shot.log"
  fail "window under Wine"
fi

# (g) -----------------------------------------------------------------------------
wineserver -k 2>/dev/null || true
if VELTRA_LOADER_EXE=$gui VELTRA_CLI_EXE=$cli timeout 240 bash "$repo/tools/wine-high-port.sh" "$build" "$sim" \
     "$build/screenshot-wine-ports.png" >"$work/high.log" 2>&1; then
  pass "COM15 under Wine: listed, picked in the window with the keyboard, written, unlisted once unmapped"
else
  cat "$work/high.log"
  fail "COM15 under Wine"
fi

finish
