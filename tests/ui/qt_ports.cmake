# SPDX-License-Identifier: MIT
# The Qt window's port list on the offscreen platform.
if(TARGET veltra_qt_view)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  add_executable(qt_ports_test ${CMAKE_CURRENT_LIST_DIR}/qt_ports_test.cpp)
  set_target_properties(qt_ports_test PROPERTIES AUTOMOC ON)
  target_link_libraries(qt_ports_test PRIVATE veltra_qt_view veltra_serial Qt6::Test)
  add_test(NAME qt_ports_test COMMAND qt_ports_test)
  set_tests_properties(qt_ports_test PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 60)
endif()
