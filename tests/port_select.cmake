# SPDX-License-Identifier: MIT
# The command line's usb: selectors and port list output.
if(NOT WIN32)
  add_executable(port_select_test ${CMAKE_CURRENT_LIST_DIR}/port_select_test.cpp)
  target_link_libraries(port_select_test PRIVATE veltra_port_select veltra_test_support GTest::gtest_main)
  gtest_discover_tests(port_select_test PROPERTIES TIMEOUT 30)
endif()
