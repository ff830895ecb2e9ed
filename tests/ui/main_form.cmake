# SPDX-License-Identifier: MIT
# The window's logic, against in-process fakes.
add_executable(main_form_test ${CMAKE_CURRENT_LIST_DIR}/main_form_test.cpp)
target_link_libraries(main_form_test PRIVATE veltra_ui_logic veltra_test_support GTest::gtest_main)
gtest_discover_tests(main_form_test PROPERTIES TIMEOUT 60)
