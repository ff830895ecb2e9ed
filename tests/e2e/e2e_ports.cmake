# SPDX-License-Identifier: MIT
# The command line finding its port, against the simulated device.
if(TARGET veltra-bootsim AND NOT WIN32)
  veltra_cli_test(e2e_ports_test TIMED)
endif()
