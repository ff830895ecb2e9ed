# SPDX-License-Identifier: MIT
# The termios backend against pseudo-terminals (POSIX only).
if(NOT WIN32)
  add_executable(serial_posix_test ${CMAKE_CURRENT_LIST_DIR}/serial_posix_test.cpp)
  target_link_libraries(serial_posix_test PRIVATE veltra_serial veltra_test_support GTest::gtest_main)
  # The cases time real waits of up to a few seconds; a rule gone wrong could
  # otherwise block a read for good.
  # They also keep the clock to themselves: no other timed test runs beside them.
  gtest_discover_tests(serial_posix_test PROPERTIES TIMEOUT 30 RESOURCE_LOCK wall_clock
                       LABELS timing DISCOVERY_TIMEOUT 30)

  add_executable(port_open_test ${CMAKE_CURRENT_LIST_DIR}/port_open_test.cpp)
  target_link_libraries(port_open_test PRIVATE veltra_serial veltra_diagnosis veltra_engine veltra_test_support
                                               GTest::gtest_main)
  gtest_discover_tests(port_open_test PROPERTIES TIMEOUT 30 DISCOVERY_TIMEOUT 30)
endif()
