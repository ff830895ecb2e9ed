# SPDX-License-Identifier: MIT
# nlohmann-json (Debian's nlohmann-json3-dev, headers only) as veltra_json.
# The cross build looks for headers in its own root alone; rather than show it
# all of the build machine's /usr/include, whose C library would stand in for
# its own, it gets a copy of that one header tree in the build directory.
add_library(veltra_json INTERFACE)
if(CMAKE_CROSSCOMPILING)
  find_path(VELTRA_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH)
  if(NOT VELTRA_JSON_INCLUDE)
    message(FATAL_ERROR "nlohmann/json.hpp not found: install nlohmann-json3-dev")
  endif()
  file(COPY ${VELTRA_JSON_INCLUDE}/nlohmann DESTINATION ${CMAKE_BINARY_DIR}/json-include)
  target_include_directories(veltra_json SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/json-include)
else()
  find_package(nlohmann_json 3.10 REQUIRED)
  target_link_libraries(veltra_json INTERFACE nlohmann_json::nlohmann_json)
endif()
