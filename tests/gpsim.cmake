# SPDX-License-Identifier: MIT
# The loader against our bootloader on a PIC simulated by gpsim, through the
# serial bridge: only where the bridge, the firmware and the CLI are built.
if(VELTRA_GPSIM_BRIDGE AND TARGET firmware AND TARGET veltra-loader-cli AND TARGET veltra-bootsim)
  veltra_cli_test(gpsim_test TIMED TIMEOUT 300 LINK veltra_hex)
  target_compile_definitions(gpsim_test PRIVATE
    VELTRA_GPSIM_DEVICE="${CMAKE_SOURCE_DIR}/tools/gpsim-device.sh"
    VELTRA_GPSIM_MODULE="$<TARGET_FILE:veltra-gpsim>"
    VELTRA_FIRMWARE_DIR="${VELTRA_FIRMWARE_DIR}"
    VELTRA_PICPROG_ASM="${CMAKE_SOURCE_DIR}/resources/picprog.asm")
  add_dependencies(gpsim_test veltra-gpsim firmware)
endif()
