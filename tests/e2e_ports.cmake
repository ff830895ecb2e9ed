# SPDX-License-Identifier: MIT
# The command line finding its port, against the simulated device.
if(TARGET veltra-bootsim AND NOT WIN32)
  add_executable(e2e_ports_test e2e_ports_test.cpp)
  target_link_libraries(e2e_ports_test PRIVATE veltra_test_support GTest::gtest_main)
  target_compile_definitions(e2e_ports_test PRIVATE
    VELTRA_BOOTSIM="$<TARGET_FILE:veltra-bootsim>"
    VELTRA_CLI="$<TARGET_FILE:veltra-loader-cli>"
    VELTRA_PICPROG_HEX="${CMAKE_SOURCE_DIR}/resources/picprog.hex")
  add_dependencies(e2e_ports_test veltra-bootsim veltra-loader-cli)
  # Timed against a pseudo-terminal: not beside the other timed tests.
  gtest_discover_tests(e2e_ports_test PROPERTIES TIMEOUT 120 RESOURCE_LOCK wall_clock)
endif()
