# SPDX-License-Identifier: MIT
# The Qt window on the offscreen platform: its controls, and whole Writes
# clicked in it against the simulated device.
if(TARGET veltra_qt_view)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  add_executable(qt_view_test ${CMAKE_CURRENT_LIST_DIR}/qt_view_test.cpp)
  set_target_properties(qt_view_test PROPERTIES AUTOMOC ON)
  target_link_libraries(qt_view_test PRIVATE veltra_qt_view veltra_resources veltra_serial Qt6::Test)
  target_compile_definitions(qt_view_test PRIVATE
    VELTRA_IMAGE_HEX="${CMAKE_SOURCE_DIR}/resources/picprog.hex")
  if(TARGET veltra-bootsim)
    target_compile_definitions(qt_view_test PRIVATE VELTRA_BOOTSIM="$<TARGET_FILE:veltra-bootsim>")
    add_dependencies(qt_view_test veltra-bootsim)
    find_program(VELTRA_SER2NET_PROGRAM ser2net PATHS /usr/sbin /sbin)
    if(VELTRA_SER2NET_PROGRAM)
      target_compile_definitions(qt_view_test PRIVATE VELTRA_SER2NET="${VELTRA_SER2NET_PROGRAM}")
      target_link_libraries(qt_view_test PRIVATE veltra_test_support)
    endif()
  endif()
  add_test(NAME qt_view_test COMMAND qt_view_test)
  set_tests_properties(qt_view_test PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
    TIMEOUT 120)
  # The geometry once more on a screen at the design's own resolution, and on
  # one that Qt scales by 1.25 (a 120-dpi screen as Qt 6 shows it by default:
  # 96-dpi lengths, drawn a quarter larger).
  add_test(NAME qt_view_geometry_120dpi COMMAND qt_view_test geometryAtScreenScale)
  set_tests_properties(qt_view_geometry_120dpi PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_ENABLE_HIGHDPI_SCALING=0;QT_FONT_DPI=120"
    TIMEOUT 60)
  add_test(NAME qt_view_geometry_scaled COMMAND qt_view_test geometryAtScreenScale)
  set_tests_properties(qt_view_geometry_scaled PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_FONT_DPI=120"
    TIMEOUT 60)
  # The program's command line, and its start without a display.
  add_test(NAME qt_main_test
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/qt_main_test.sh $<TARGET_FILE:veltra-loader>)
  set_tests_properties(qt_main_test PROPERTIES TIMEOUT 60)
endif()
