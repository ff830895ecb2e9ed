# SPDX-License-Identifier: MIT
# How the window names a port, on a fake /dev.
if(NOT WIN32)
  add_executable(port_label_test ${CMAKE_CURRENT_LIST_DIR}/port_label_test.cpp)
  target_link_libraries(port_label_test PRIVATE veltra_ui_logic veltra_test_support GTest::gtest_main)
  gtest_discover_tests(port_label_test PROPERTIES TIMEOUT 30)
endif()
