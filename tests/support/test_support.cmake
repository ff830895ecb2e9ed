# SPDX-License-Identifier: MIT
# The tests' helpers, headers only: child processes with bounded waits
# (process.h), the in-process port, device and window (fakes.h), a fake /dev
# and /sys tree (fake_tree.h) and the paths of the programs a command-line
# test runs (cli_paths.h), and the JSON library to read what they print. The
# benchmark uses them too, so they stand apart from the tests themselves; a
# test that includes one links this.
add_library(veltra_test_support INTERFACE)
target_include_directories(veltra_test_support INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(veltra_test_support INTERFACE veltra_engine veltra_json)
