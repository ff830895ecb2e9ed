// SPDX-License-Identifier: MIT
// The command line of veltra-loader-cli: one table of options, from which
// both the parser and --help are made. Adding an option is one entry there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "job/numbers.h"
#include "ports/port_name.h"

namespace veltra::cli {

using job::SerialConfig;

struct Options {
  std::vector<PortName> ports;  // --port, in the order given
  std::string imagePath;        // empty: the built-in image
  bool eeprom = true;
  bool listPorts = false;
  PortName checkPort;      // --check-port NAME; given "" without one
  std::string checkImage;  // --check-image FILE: checked as a Write would, nothing opened
  bool json = false;
  double waitPortSeconds = 0;  // 0: the port must be there at the start
  std::string testRoot;        // the tests' fake /dev and sysfs tree
  bool help = false;
  bool version = false;
  std::string baud = "19200";
  double waitTimeoutSeconds = 0;  // 0: wait as long as it takes
  bool loop = false;
  int count = 0;  // 0: until Ctrl-C
  double rearmGapSeconds = 2.0;
  double returnSeconds = 30;  // with loop: how long a port that went away is waited for
  bool serial = false;        // any --serial option given
  SerialConfig serialConfig;
  std::optional<std::uint32_t> serialAt;
  std::size_t packetBytes = 0;  // 0: the image's own records
  std::string tracePath;
  std::string reportPath;

  bool operator==(const Options&) const = default;
};

struct OptionEntry {
  const char* name;     // "--port"
  const char* metavar;  // "NAME", or nullptr for an option without a value
  const char* help;     // one line for --help; nullptr keeps it out of --help
  // Takes the value into `options`; false with a reason in `error`.
  bool (*apply)(Options& options, const std::string& value, std::string& error);
};

const std::vector<OptionEntry>& OptionTable();

// False, with a one-line reason in `error`, when the arguments do not parse
// or do not go together.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error);

void PrintUsage(std::FILE* to);

// A refused command line: the one line that says why, and where to look.
void PrintUsageError(const std::string& error, std::FILE* to);

}  // namespace veltra::cli
