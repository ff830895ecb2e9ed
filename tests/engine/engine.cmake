# SPDX-License-Identifier: MIT
# The engine and the HEX reader, against in-process fakes.
add_executable(engine_test ${CMAKE_CURRENT_LIST_DIR}/engine_test.cpp ${CMAKE_CURRENT_LIST_DIR}/packet_test.cpp
               ${CMAKE_CURRENT_LIST_DIR}/image_test.cpp)
target_link_libraries(engine_test PRIVATE veltra_engine veltra_test_support GTest::gtest_main)
gtest_discover_tests(engine_test PROPERTIES TIMEOUT 60)

add_executable(intel_hex_test ${CMAKE_CURRENT_LIST_DIR}/intel_hex_test.cpp)
target_link_libraries(intel_hex_test PRIVATE veltra_hex GTest::gtest_main)
gtest_discover_tests(intel_hex_test PROPERTIES TIMEOUT 60)
