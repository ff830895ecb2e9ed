# SPDX-License-Identifier: MIT
# The loader against our bootloader on a PIC simulated by gpsim, through the
# serial bridge: only where the bridge, the firmware and the CLI are built.
if(VELTRA_GPSIM_BRIDGE AND TARGET firmware AND TARGET veltra-loader-cli AND TARGET veltra-bootsim)
  # gpsim must keep pace with the loader's 50 ms between answer bytes; beside
  # other tests on a loaded machine these have ended in a wrong answer, so
  # they run alone.
  veltra_cli_test(gpsim_test TIMED SERIAL TIMEOUT 300 LINK veltra_hex)
  target_compile_definitions(gpsim_test PRIVATE
    VELTRA_GPSIM_DEVICE="${CMAKE_SOURCE_DIR}/tools/gpsim-device.sh"
    VELTRA_GPSIM_MODULE="$<TARGET_FILE:veltra-gpsim>"
    VELTRA_FIRMWARE_DIR="${VELTRA_FIRMWARE_DIR}"
    VELTRA_PICPROG_ASM="${CMAKE_SOURCE_DIR}/resources/picprog.asm")
  # A chip that times its own self-writes, for the bridge's model of them.
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/write_timing.hex
    COMMAND ${VELTRA_GPASM} -q -p p16f877a -o write_timing.hex ${CMAKE_CURRENT_LIST_DIR}/write_timing.asm
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/write_timing.asm
    VERBATIM)
  add_custom_target(write_timing_hex DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/write_timing.hex)
  target_compile_definitions(gpsim_test PRIVATE
    VELTRA_WRITE_TIMING_HEX="${CMAKE_CURRENT_BINARY_DIR}/write_timing.hex")
  add_dependencies(gpsim_test veltra-gpsim firmware write_timing_hex)
endif()

# The Qt window on an X server of its own (xvfb-run), against the same chip.
find_program(VELTRA_XVFB_RUN xvfb-run)
if(VELTRA_GPSIM_BRIDGE AND TARGET firmware AND TARGET veltra_qt_view AND VELTRA_XVFB_RUN)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  add_executable(qt_gpsim_test ${CMAKE_CURRENT_LIST_DIR}/qt_gpsim_test.cpp)
  set_target_properties(qt_gpsim_test PROPERTIES AUTOMOC ON)
  target_link_libraries(qt_gpsim_test PRIVATE veltra_qt_view veltra_resources veltra_serial
                        veltra_hex Qt6::Test)
  target_compile_definitions(qt_gpsim_test PRIVATE
    VELTRA_IMAGE_HEX="${CMAKE_SOURCE_DIR}/resources/picprog.hex"
    VELTRA_FIRMWARE_HEX="${VELTRA_FIRMWARE_HEX}"
    VELTRA_GPSIM_DEVICE="${CMAKE_SOURCE_DIR}/tools/gpsim-device.sh"
    VELTRA_GPSIM_MODULE="$<TARGET_FILE:veltra-gpsim>")
  add_dependencies(qt_gpsim_test veltra-gpsim firmware)
  add_test(NAME qt_gpsim_test COMMAND ${VELTRA_XVFB_RUN} -a $<TARGET_FILE:qt_gpsim_test>)
  set_tests_properties(qt_gpsim_test PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=xcb"
    RUN_SERIAL TRUE
    TIMEOUT 180)
endif()
