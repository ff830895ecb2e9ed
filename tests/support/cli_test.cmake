# SPDX-License-Identifier: MIT
# veltra_cli_test(NAME [TIMED] [TIMEOUT S] [LINK LIB...]): a test that runs the
# built CLI against the simulated device, both found through compile
# definitions (VELTRA_CLI, VELTRA_BOOTSIM, and the image as VELTRA_PICPROG_HEX).
# TIMED ones measure against the wall clock on a pseudo-terminal, so they take
# the lock that keeps them from running beside the other timed tests, and the
# label "timing" (ctest -L timing; tools/stress-tests.sh runs them under load);
# SERIAL ones run beside no test at all.
function(veltra_cli_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TIMED;SERIAL" "TIMEOUT" "LINK")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${arg_LINK} veltra_test_support GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VELTRA_BOOTSIM="$<TARGET_FILE:veltra-bootsim>"
    VELTRA_CLI="$<TARGET_FILE:veltra-loader-cli>"
    VELTRA_PICPROG_HEX="${CMAKE_SOURCE_DIR}/resources/picprog.hex")
  add_dependencies(${name} veltra-bootsim veltra-loader-cli)
  set(properties TIMEOUT ${arg_TIMEOUT})
  if(arg_TIMED)
    list(APPEND properties RESOURCE_LOCK wall_clock LABELS timing)
  endif()
  if(arg_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} PROPERTIES ${properties})
endfunction()
