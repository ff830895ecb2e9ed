# SPDX-License-Identifier: MIT
# The POSIX port list on fake /dev and sysfs trees.
if(NOT WIN32)
  add_executable(port_list_test ${CMAKE_CURRENT_LIST_DIR}/port_list_test.cpp)
  target_link_libraries(port_list_test PRIVATE veltra_ports veltra_test_support GTest::gtest_main)
  gtest_discover_tests(port_list_test PROPERTIES TIMEOUT 30)
endif()
