# SPDX-License-Identifier: MIT
# The command line against the simulated device (see veltra_cli_test).
if(TARGET veltra-bootsim AND NOT WIN32)
  veltra_cli_test(e2e_test TIMED)
  veltra_cli_test(port_e2e_test TIMEOUT 60)
  veltra_cli_test(cli_signals_test TIMED)
  # The production line: several ports, device after device, results as JSON.
  veltra_cli_test(line_test TIMED)
  veltra_cli_test(cli_image_test TIMED LINK veltra_hex)
  # Records joined into 32-byte packets (--packet-bytes).
  veltra_cli_test(packet_join_e2e_test TIMED LINK veltra_hex)
  # Each device written once, a number in each, a result for every port.
  veltra_cli_test(line_devices_test TIMED LINK veltra_hex)
  # A loop takes back only the device that left, never another user's terminal.
  veltra_cli_test(loop_return_test TIMED)
  # What the device answers, said in words: the wait's bytes, the refusals.
  veltra_cli_test(device_answers_test)
  # What a person sees on a terminal: the live bar and the board of ports.
  veltra_cli_test(terminal_test)
endif()
