# SPDX-License-Identifier: MIT
# The Windows console's events (Ctrl-C, close, log-off), under Wine when cross-built.
if(WIN32)
  add_executable(win_console_events_test ${CMAKE_CURRENT_LIST_DIR}/win_console_events_test.cpp)
  target_link_libraries(win_console_events_test PRIVATE veltra_cli GTest::gtest_main)
  gtest_discover_tests(win_console_events_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 120)
endif()
