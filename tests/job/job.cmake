# SPDX-License-Identifier: MIT
# The production job's pieces: the check of --image files, in process.
if(TARGET veltra_image_gate)
  add_executable(image_gate_test ${CMAKE_CURRENT_LIST_DIR}/image_gate_test.cpp)
  target_link_libraries(image_gate_test PRIVATE veltra_image_gate veltra_resources veltra_test_support
                        GTest::gtest_main)
  gtest_discover_tests(image_gate_test PROPERTIES TIMEOUT 60)
endif()

# One port's run in process, against the simulated device.
if(TARGET veltra-bootsim AND NOT WIN32)
  veltra_cli_test(write_job_test LINK veltra_job)
endif()

# Records joined into longer packets (--packet-bytes), in process.
if(TARGET veltra_job)
  add_executable(packet_join_test ${CMAKE_CURRENT_LIST_DIR}/packet_join_test.cpp)
  target_link_libraries(packet_join_test PRIVATE veltra_job veltra_hex veltra_resources
                        GTest::gtest_main)
  gtest_discover_tests(packet_join_test PROPERTIES TIMEOUT 60)
endif()

# The numbers taken from shared counter and list files, under their lock.
if(NOT WIN32)
  add_executable(numbers_test ${CMAKE_CURRENT_LIST_DIR}/numbers_test.cpp)
  target_link_libraries(numbers_test PRIVATE veltra_job veltra_test_support GTest::gtest_main)
  gtest_discover_tests(numbers_test PROPERTIES TIMEOUT 60)
endif()

# The counter's lock on Windows, under Wine when cross-built.
if(WIN32)
  add_executable(win_numbers_test ${CMAKE_CURRENT_LIST_DIR}/win_numbers_test.cpp)
  target_link_libraries(win_numbers_test PRIVATE veltra_job GTest::gtest_main)
  gtest_discover_tests(win_numbers_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 120)
endif()
