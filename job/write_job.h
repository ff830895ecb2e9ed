// SPDX-License-Identifier: MIT
// One port's Writes, from the open to the close: its own opener, engine,
// window and recorder, so that Writes on several ports share nothing. With
// --loop it writes device after device, re-armed in between.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/image.h"
#include "engine/outcome.h"
#include "job/console_window.h"
#include "job/job_view.h"
#include "job/numbers.h"
#include "job/recording.h"

namespace veltra::job {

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
  std::size_t packetBytes = 0;            // records joined up to this; 0: as the image has them
  std::string testRoot;                   // the tests' fake /dev and sysfs tree, if any
};

// What a port's run reaches besides its view; each may be empty.
struct JobOutputs {
  TraceFile* trace = nullptr;
  SerialSource* serials = nullptr;  // with serialAt: where the numbers come from
  Clock::time_point start = Clock::now();
  // Each Write's end, also of a device that got none, once its view has it.
  std::function<void(const WriteEnd&)> result;
  // Before a Write that carries a serial number, with the device's number
  // and image: true once that is on record. A device whose number could not
  // be recorded is sent nothing.
  std::function<bool(const WriteEnd&)> sending;
  // A cancel from outside (a signal, a closing window): asked at every
  // pumping point and between devices; sticky once true.
  std::function<bool()> cancelled;
  // The exit status of a run so cancelled (default kExitCancelled).
  std::function<int()> cancelStatus;
  // The engine's 250 ms timed wait, for a test that acts inside it.
  std::function<void()> timedWait;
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

// Whether a Write's end counts in the tally, as passed or failed. With a
// loop, an end that met no device (the wait for one cancelled or timed out,
// the port not there) counts as none; a device that could get no number
// counts as failed: it was due, and it was not written.
bool Tallied(WriteOutcome outcome, bool loop);

PortRun RunPort(const JobSettings& settings, const TStringList& image, JobView& view,
                const JobOutputs& outputs);

}  // namespace veltra::job
