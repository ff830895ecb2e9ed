# SPDX-License-Identifier: MIT
# Tests of the Windows build; run under Wine when cross-built (the toolchain
# file makes Wine the emulator, which ctest and test discovery go through).
# Listing the tests at build time would start Wine during the build, and the
# first start in a fresh prefix takes longer than discovery waits by default.
if(WIN32)
  add_executable(win_port_test ${CMAKE_CURRENT_LIST_DIR}/win_port_test.cpp)
  target_link_libraries(win_port_test PRIVATE veltra_serial veltra_ports veltra_diagnosis GTest::gtest_main)
  gtest_discover_tests(win_port_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 120)
endif()
