# SPDX-License-Identifier: MIT
# The firmware image in resources/ must keep the one shape the device's
# bootloader accepts; this checks the committed file itself.
add_executable(image_shape_test ${CMAKE_CURRENT_LIST_DIR}/image_shape_test.cpp)
target_compile_definitions(image_shape_test PRIVATE
  VELTRA_PICPROG_HEX="${CMAKE_SOURCE_DIR}/resources/picprog.hex")
target_link_libraries(image_shape_test PRIVATE veltra_hex veltra_protocol GTest::gtest_main)
gtest_discover_tests(image_shape_test DISCOVERY_MODE PRE_TEST)
