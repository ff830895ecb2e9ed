# SPDX-License-Identifier: MIT
# Ports over the network: the backend through a fake socket table, and the
# command line through ser2net in front of the simulated device.
if(NOT WIN32)
  add_executable(net_port_test ${CMAKE_CURRENT_LIST_DIR}/net_port_test.cpp)
  target_link_libraries(net_port_test PRIVATE veltra_serial GTest::gtest_main)
  gtest_discover_tests(net_port_test PROPERTIES TIMEOUT 30 RESOURCE_LOCK wall_clock
                       DISCOVERY_TIMEOUT 30)
endif()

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
