// SPDX-License-Identifier: MIT
// veltra-bootsim as the end-to-end tests start it: its process, the port it
// told, and the figures of the summary it leaves on its standard error.
#pragma once

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/cli_paths.h"
#include "tests/support/process.h"

namespace veltra::testing {

struct Sim {
  Child child;
  std::string port;

  // Starts it with `args` and waits for its port; false when none came.
  bool Start(std::vector<std::string> args) {
    args.insert(args.begin(), kSim);
    port = StartSimulator(child, args);
    return !port.empty();
  }
  // Ends it if it still runs; its summary is then in child.errText.
  void Stop() {
    child.Signal(SIGTERM);
    child.Wait(5000);
  }
  // The number that the first group of `pattern` takes from the summary;
  // -1 when the summary has no such line.
  long Figure(const std::string& pattern) const {
    std::smatch m;
    if (!std::regex_search(child.errText, m, std::regex(pattern))) return -1;
    return std::stol(m[1]);
  }
};

// A started simulator; its port is "" when it did not come up.
inline Sim StartSim(std::vector<std::string> args) {
  Sim s;
  s.Start(std::move(args));
  return s;
}

// Waits until `path` is gone (the simulator takes its link away when the
// device re-enumerates); false after `ms`.
inline bool WaitUntilGone(const std::string& path, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return true;
    usleep(20000);
  }
  return false;
}

}  // namespace veltra::testing
