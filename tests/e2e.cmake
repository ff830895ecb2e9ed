# SPDX-License-Identifier: MIT
if(TARGET veltra-bootsim AND NOT WIN32)
  add_executable(e2e_test e2e_test.cpp)
  target_link_libraries(e2e_test PRIVATE veltra_test_support GTest::gtest_main)
  target_compile_definitions(e2e_test PRIVATE
    VELTRA_BOOTSIM="$<TARGET_FILE:veltra-bootsim>"
    VELTRA_CLI="$<TARGET_FILE:veltra-loader-cli>"
    VELTRA_PICPROG_HEX="${CMAKE_SOURCE_DIR}/resources/picprog.hex")
  add_dependencies(e2e_test veltra-bootsim veltra-loader-cli)
  # Timed against a pseudo-terminal: not beside the other timed tests.
  gtest_discover_tests(e2e_test PROPERTIES TIMEOUT 120 RESOURCE_LOCK wall_clock)
endif()

if(TARGET veltra-bootsim AND NOT WIN32)
  add_executable(port_e2e_test port_e2e_test.cpp)
  target_link_libraries(port_e2e_test PRIVATE veltra_test_support GTest::gtest_main)
  target_compile_definitions(port_e2e_test PRIVATE
    VELTRA_BOOTSIM="$<TARGET_FILE:veltra-bootsim>"
    VELTRA_CLI="$<TARGET_FILE:veltra-loader-cli>")
  add_dependencies(port_e2e_test veltra-bootsim veltra-loader-cli)
  gtest_discover_tests(port_e2e_test PROPERTIES TIMEOUT 60)

  add_executable(cli_signals_test cli_signals_test.cpp)
  target_link_libraries(cli_signals_test PRIVATE veltra_test_support GTest::gtest_main)
  target_compile_definitions(cli_signals_test PRIVATE
    VELTRA_BOOTSIM="$<TARGET_FILE:veltra-bootsim>"
    VELTRA_CLI="$<TARGET_FILE:veltra-loader-cli>"
    VELTRA_PICPROG_HEX="${CMAKE_SOURCE_DIR}/resources/picprog.hex")
  add_dependencies(cli_signals_test veltra-bootsim veltra-loader-cli)
  gtest_discover_tests(cli_signals_test PROPERTIES TIMEOUT 120 RESOURCE_LOCK wall_clock)
endif()

# The command line's own pieces, in process.
add_executable(cli_test cli_test.cpp)
target_link_libraries(cli_test PRIVATE veltra_cli veltra_test_support GTest::gtest_main)
gtest_discover_tests(cli_test PROPERTIES TIMEOUT 60)

# The production line: several ports, device after device, results as JSON.
if(TARGET veltra-bootsim AND NOT WIN32)
  add_executable(line_test line_test.cpp)
  target_link_libraries(line_test PRIVATE veltra_test_support GTest::gtest_main)
  target_compile_definitions(line_test PRIVATE
    VELTRA_BOOTSIM="$<TARGET_FILE:veltra-bootsim>"
    VELTRA_CLI="$<TARGET_FILE:veltra-loader-cli>"
    VELTRA_PICPROG_HEX="${CMAKE_SOURCE_DIR}/resources/picprog.hex")
  add_dependencies(line_test veltra-bootsim veltra-loader-cli)
  gtest_discover_tests(line_test PROPERTIES TIMEOUT 120 RESOURCE_LOCK wall_clock)
endif()

if(TARGET veltra-bootsim AND NOT WIN32)
  add_executable(cli_image_test cli_image_test.cpp)
  target_link_libraries(cli_image_test PRIVATE veltra_hex veltra_test_support GTest::gtest_main)
  target_compile_definitions(cli_image_test PRIVATE
    VELTRA_BOOTSIM="$<TARGET_FILE:veltra-bootsim>"
    VELTRA_CLI="$<TARGET_FILE:veltra-loader-cli>")
  add_dependencies(cli_image_test veltra-bootsim veltra-loader-cli)
  gtest_discover_tests(cli_image_test PROPERTIES TIMEOUT 120 RESOURCE_LOCK wall_clock)
endif()
