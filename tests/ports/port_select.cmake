# SPDX-License-Identifier: MIT
# The usb: selectors, the wait for a port, and the list the command line prints.
if(NOT WIN32)
  add_executable(port_select_test ${CMAKE_CURRENT_LIST_DIR}/port_select_test.cpp)
  target_link_libraries(port_select_test PRIVATE veltra_cli veltra_test_support GTest::gtest_main)
  gtest_discover_tests(port_select_test PROPERTIES TIMEOUT 30)
endif()

# What tells the device that left from what comes back under its name.
if(NOT WIN32)
  add_executable(port_identity_test ${CMAKE_CURRENT_LIST_DIR}/port_identity_test.cpp)
  target_link_libraries(port_identity_test PRIVATE veltra_ports GTest::gtest_main)
  gtest_discover_tests(port_identity_test PROPERTIES TIMEOUT 30)
endif()
