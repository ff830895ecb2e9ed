# SPDX-License-Identifier: MIT
# veltra-bootsim, driven through its pty by a test that plays the loader.
if(TARGET veltra-bootsim)
  add_executable(bootsim_test ${CMAKE_CURRENT_LIST_DIR}/bootsim_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/adapter_hold_test.cpp)
  target_link_libraries(bootsim_test PRIVATE veltra_sim veltra_hex GTest::gtest_main)
  target_compile_definitions(bootsim_test PRIVATE
    VELTRA_BOOTSIM="$<TARGET_FILE:veltra-bootsim>")
  add_dependencies(bootsim_test veltra-bootsim)
  gtest_discover_tests(bootsim_test PROPERTIES TIMEOUT 60 RESOURCE_LOCK wall_clock
                       LABELS timing)
endif()
