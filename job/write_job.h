// SPDX-License-Identifier: MIT
// One port's Writes, from the open to the close: its own opener, engine,
// window and recorder, so that Writes on several ports share nothing. With
// --loop it writes device after device, re-armed in between.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/events.h"
#include "engine/image.h"
#include "engine/outcome.h"
#include "job/console_window.h"
#include "job/numbers.h"
#include "job/recording.h"

namespace veltra::cli {

struct JobSettings {
  std::string port;   // as opened
  std::string given;  // the --port value that named it
  std::string baud = "19200";
  bool eeprom = true;
  double waitTimeoutSeconds = 0;  // <= 0: wait as long as it takes
  bool loop = false;
  int count = 0;  // with loop: devices to write, 0 = until Ctrl-C
  double rearmGapSeconds = 2.0;
  double returnSeconds = 30;              // with loop: how long a port that went away is waited for
  std::optional<std::uint16_t> serialAt;  // where each device's number goes
};

// Where a port's results go besides its view; each may be null.
struct JobOutputs {
  TraceFile* trace = nullptr;
  JsonLines* report = nullptr;
  const ImageInfo* image = nullptr;
  SerialSource* serials = nullptr;  // with serialAt: where the numbers come from
  Clock::time_point start = Clock::now();
};

struct PortRun {
  std::string port;
  std::vector<WriteEnd> writes;  // one per device tried
  WriteResult last;              // of the last Write, also one that wrote nothing
  double seconds = 0;            // all Writes on the port
  int exitStatus = kExitOther;
  int passed = 0, failed = 0;
  bool interrupted = false;  // a signal ended the run (in a Write or between devices)
};

PortRun RunPort(const JobSettings& settings, const TStringList& image, JobView& view,
                const JobOutputs& outputs);

}  // namespace veltra::cli
