// SPDX-License-Identifier: MIT
// Results a machine can read: JSON Lines events on standard output (--json)
// and one result object a line appended to a report file (--report).
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/json.h"
#include "job/job_view.h"
#include "job/write_job.h"

namespace veltra::cli {

using job::ImageInfo;
using job::JobView;
using job::PortRun;
using job::ProgressInfo;
using job::WriteEnd;

// 2: start.baud is a number (it was a text), an image with no SHA-256 gives
// null. A reader tells the two apart by this.
inline constexpr int kEventSchema = 2;
// Every device written, but a report or trace line could not be saved.
inline constexpr int kExitNotSaved = 9;

// Where an object is written whole, one a line; shared by every port.
class JsonLines {
 public:
  explicit JsonLines(std::FILE* out, bool own = false) : out_(out), own_(own) {}
  ~JsonLines();
  // Appends to `path`; nullptr when it cannot be opened. Each line goes to
  // the end of the file in one write, so that the lines of several programs
  // appending to one report stay whole. A file that does not end with a
  // line end (a record cut short, here or by another program) gets one
  // before the next record.
  // `why`, when given, gets the system's reason for a file it cannot open.
  static std::unique_ptr<JsonLines> Append(const std::string& path, std::string* why = nullptr);
  void Write(const Json& object);
  // Called once, outside the lock, with the reason when a line could not be
  // written whole; nothing more is written after that, so no half line
  // stands among whole ones.
  void OnFailure(std::function<void(const std::string&)> f) { onFailure_ = std::move(f); }
  bool Failed() const { return failed_; }

 private:
  std::mutex mutex_;
  std::FILE* out_;
  bool own_;
  int appendFd_ = -1;  // Append's file, written without a buffer
  bool failed_ = false;
  std::function<void(const std::string&)> onFailure_;
};

// The fields every event starts with: schema, event, time (UTC), t (seconds
// since the start of the run), and the port where there is one with the
// --port value that named it (`given`).
Json EventHead(const char* event, const std::string& port, Clock::time_point start,
               const std::string& given = "");

// The port and what is known about the device behind it (USB identity).
Json PortObject(const std::string& port);

// The result of one Write: the "result" event and the report line. A report
// line is read on its own, long after the run: it names the program's
// version and the line speed itself.
Json ResultObject(const WriteEnd& end, const ImageInfo& image, unsigned baud,
                  Clock::time_point start);

// The record of a number about to be sent: the "sending" event and report
// line, written before the device's Write starts.
Json SendingObject(const WriteEnd& end, Clock::time_point start);

// A note of the run's own, about a file (a trace or report that can no
// longer be written).
Json FileNoteEvent(const std::string& text, const std::string& file, Clock::time_point start);

// What a run was asked to do, for its "start" event.
struct RunInfo {
  ImageInfo image;
  std::vector<std::string> ports;  // as given
  unsigned baud = 19200;
  bool eeprom = true;
  bool loop = false;
};
Json StartEvent(const RunInfo& info, Clock::time_point start);

// The "summary" event: the run's exit status and each port's tally, with
// `given[i]` the --port value of `runs[i]`.
Json SummaryEvent(int exitStatus, bool recordsSaved, const std::vector<PortRun>& runs,
                  const std::vector<std::string>& given, Clock::time_point start);

class JsonView : public JobView {
 public:
  JsonView(JsonLines& out, std::string port, const ImageInfo& image, unsigned baud,
           Clock::time_point start)
      : out_(out),
        port_(port),
        given_(std::move(port)),
        image_(image),
        baud_(baud),
        start_(start) {}
  // The port the --port value came to name.
  void Resolved(const std::string& port) { port_ = port; }

  void Status(const std::string& text) override;
  void Progress(const ProgressInfo& progress) override;
  void Box(const std::string& text) override;
  void Beep() override {}
  void Note(const std::string& text) override;
  void Finish(const WriteEnd& end) override;

 private:
  Json Head(const char* event) { return EventHead(event, port_, start_, given_); }
  void Text(const char* event, const std::string& text);
  JsonLines& out_;
  std::string port_;
  std::string given_;
  const ImageInfo& image_;
  unsigned baud_;
  Clock::time_point start_;
};

}  // namespace veltra::cli
