// SPDX-License-Identifier: MIT
// Command line of veltra-bootsim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/device.h"

namespace veltra::sim {

struct Options {
  DeviceConfig device;
  unsigned timeout_s = 120;
  unsigned latency_ms = 0;                 // the adapter's latency timer; 0: no adapter
  std::optional<std::uint8_t> event_char;  // the adapter's event character
  bool latency_ticks = false;              // the timer ticks on its own, not from the last byte
  std::string link;
  std::string compare;
  bool compare_eeprom = false;
  std::string dump;
  std::string dump_each;  // prefix: memory after each end command, then erased
  bool log = false;
  bool help = false;
  bool version = false;
};

// False, with a one-line reason in `error`, when the arguments do not parse.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error);

std::string Usage();

}  // namespace veltra::sim
