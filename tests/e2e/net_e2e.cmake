# SPDX-License-Identifier: MIT
# The command line through ser2net in front of the simulated device.
# ser2net is started by the tests themselves (tools/install-deps.sh installs it).
if(TARGET veltra-bootsim AND NOT WIN32)
  find_program(VELTRA_SER2NET_PROGRAM ser2net PATHS /usr/sbin /sbin)
  if(VELTRA_SER2NET_PROGRAM)
    veltra_cli_test(net_e2e_test TIMED TIMEOUT 180 LINK veltra_hex)
    target_compile_definitions(net_e2e_test PRIVATE VELTRA_SER2NET="${VELTRA_SER2NET_PROGRAM}")
  else()
    message(WARNING "ser2net not found: the tests through it are left out (tools/install-deps.sh)")
  endif()
endif()
