# SPDX-License-Identifier: MIT
# Ports over the network: the backend through a fake socket table.
if(NOT WIN32)
  add_executable(net_port_test ${CMAKE_CURRENT_LIST_DIR}/net_port_test.cpp)
  target_link_libraries(net_port_test PRIVATE veltra_serial veltra_diagnosis GTest::gtest_main)
  gtest_discover_tests(net_port_test PROPERTIES TIMEOUT 30 RESOURCE_LOCK wall_clock
                       LABELS timing DISCOVERY_TIMEOUT 30)
endif()

# The Telnet codec alone, on a clock it is handed.
add_executable(telnet_test ${CMAKE_CURRENT_LIST_DIR}/telnet_test.cpp)
target_link_libraries(telnet_test PRIVATE veltra_net GTest::gtest_main)
gtest_discover_tests(telnet_test PROPERTIES TIMEOUT 30 DISCOVERY_TIMEOUT 30)
