# SPDX-License-Identifier: MIT
# The device's bootloader: where the words of every built variant lie, and how
# it behaves in gpsim (its tests skip where gpsim is missing).
if(WIN32 OR NOT TARGET firmware)
  return()
endif()
find_program(VELTRA_GPSIM gpsim)
if(NOT VELTRA_GPSIM)
  set(VELTRA_GPSIM "")
endif()
add_executable(firmware_test ${CMAKE_CURRENT_LIST_DIR}/firmware_test.cpp)
add_dependencies(firmware_test firmware)
target_compile_definitions(firmware_test PRIVATE
  VELTRA_FIRMWARE_DIR="${VELTRA_FIRMWARE_DIR}"
  VELTRA_FIRMWARE_SOURCE="${CMAKE_SOURCE_DIR}/firmware/veltra-boot.asm"
  VELTRA_GPASM="${VELTRA_GPASM}"
  VELTRA_GPSIM="${VELTRA_GPSIM}"
  VELTRA_PICPROG_HEX="${CMAKE_SOURCE_DIR}/resources/picprog.hex")
target_link_libraries(firmware_test PRIVATE veltra_hex veltra_test_support GTest::gtest_main)
gtest_discover_tests(firmware_test DISCOVERY_MODE PRE_TEST)
