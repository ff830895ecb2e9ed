# SPDX-License-Identifier: MIT
# The Win32 window, under Wine when cross-built.
if(WIN32)
  # Creates real windows: under Wine it needs an X server (DISPLAY).
  if(TARGET veltra_win32_view)
    add_executable(win_view_test ${CMAKE_CURRENT_LIST_DIR}/win_view_test.cpp)
    target_link_libraries(win_view_test PRIVATE veltra_win32_view veltra_resources veltra_version
                                                version veltra_test_support GTest::gtest_main)
    gtest_discover_tests(win_view_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT 120)
  endif()
endif()
