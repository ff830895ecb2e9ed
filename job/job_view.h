// SPDX-License-Identifier: MIT
// What one port's production Write tells the outside: its window texts and
// notes as they come, and how each Write ended. The command line's views
// (text, board, JSON) and, later, a window implement it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "diagnosis/late_answers.h"
#include "engine/outcome.h"
#include "job/recording.h"

namespace veltra::job {

struct ImageInfo {
  std::string name;  // the file as given, or "built-in"
  std::string sha256;
  std::size_t lines = 0;
};

struct ProgressInfo {
  int percent = 0;
  std::uint64_t bytesSent = 0;  // since the transfer began
  double bytesPerSecond = 0;
  double secondsLeft = -1;  // -1: not known yet
};

// How one Write ended, for the views.
struct WriteEnd {
  std::string port;       // as opened
  std::string given;      // the --port value that named it
  std::string detail;     // why a port never got a Write, in people's words
  std::string partly;     // after a transfer that did not end: the device must be written again
  bool attempted = true;  // false: the port never got a Write (nothing was sent)
  int device = 1;         // the device's number on this port (--loop counts them)
  WriteResult result;
  int exitStatus = kExitOther;
  double seconds = 0;
  AnswerTimes answers;
  int passed = 0, failed = 0;                 // the port's tally so far
  std::string serial;                         // the number handed to this device, "" without one
  std::optional<std::uint64_t> serialNumber;  // it as a number, where the format lays one out
  std::string serialBytes;                    // its bytes in hex, as placed in memory
  std::string sentSha256;                     // of the records as sent to this device
};

// What one port's Write shows, called on that port's thread. Status and
// progress come only when they change.
class JobView {
 public:
  virtual ~JobView() = default;
  virtual void Status(const std::string& text) = 0;
  virtual void Progress(const ProgressInfo& progress) = 0;
  virtual void Box(const std::string& text) = 0;
  virtual void Beep() = 0;
  // A message of the command line's own (not a window text), for people.
  virtual void Note(const std::string& text) = 0;
  // The wait for the power-on has gone on `seconds` so far: told at its
  // start and once a second. A view that shows no time leaves it.
  virtual void Waiting(double seconds) { (void)seconds; }
  // The Write has returned: whatever is still drawn gets its line end.
  virtual void Finish(const WriteEnd& end) = 0;
};

}  // namespace veltra::job
