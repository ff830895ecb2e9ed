# SPDX-License-Identifier: MIT
# The command line's own pieces, in process.
add_executable(cli_test ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp)
target_link_libraries(cli_test PRIVATE veltra_cli veltra_hex veltra_test_support GTest::gtest_main)
target_compile_definitions(cli_test PRIVATE VELTRA_README="${PROJECT_SOURCE_DIR}/README.md")
gtest_discover_tests(cli_test PROPERTIES TIMEOUT 60)
