// One port's Write, from the open to the close: its own opener, engine and
// window, so that Writes on several ports share nothing.
#pragma once

#include <string>

#include "cli/console_window.h"
#include "engine/image.h"
#include "engine/outcome.h"

namespace veltra::cli {

struct JobSettings {
  std::string port;
  std::string baud = "19200";
  bool eeprom = true;
};

struct JobResult {
  std::string port;
  WriteResult result;
  int exitStatus = kExitOther;
  double seconds = 0;
};

JobResult RunJob(const JobSettings& settings, const TStringList& image, JobView& view);

}  // namespace veltra::cli
