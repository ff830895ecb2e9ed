// SPDX-License-Identifier: MIT
// veltra-loader-cli: the same Write as the window, for scripts and production
// lines. Status texts go to standard output, message boxes to standard error
// (with --json, events go to standard output and every text to standard error).
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/events.h"
#include "cli/interrupt.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/ports.h"
#include "cli/text_view.h"
#include "diagnosis/port_check.h"
#include "job/image_gate.h"
#include "job/image_source.h"
#include "job/numbers.h"
#include "job/output_check.h"
#include "job/packet_join.h"
#include "job/recording.h"
#include "job/sha256.h"
#include "job/write_job.h"
#include "serial/serial_port.h"
#include "veltra_version.h"

using namespace veltra;
using namespace veltra::cli;
using namespace veltra::job;

namespace {

std::vector<std::string> Given(const std::vector<PortName>& names) {
  std::vector<std::string> given;
  for (const PortName& n : names) given.push_back(n.given);
  return given;
}

// Ctrl-C while a loop waited for a next device that had not come: nobody
// to count, and nothing failed.
bool NoDevice(const WriteEnd& w) {
  return w.device > 1 && w.result.outcome == WriteOutcome::WaitCancelled;
}

// A failed open's reason, short enough for a row: its first clause, without
// the port's name (the row has it) and the advice that follows.
std::string OpenReason(const WriteEnd& w) {
  std::string reason = w.detail;
  for (const std::string& name : {w.port, w.given})
    if (!name.empty() && reason.rfind(name, 0) == 0 && reason.size() > name.size() + 1 &&
        (reason.compare(name.size(), 2, ": ") == 0 || reason[name.size()] == ' ')) {
      reason.erase(0, name.size() + (reason[name.size()] == ':' ? 2 : 1));
      break;
    }
  int depth = 0;
  for (std::size_t i = 0; i + 1 < reason.size(); ++i) {
    if (reason[i] == '(') ++depth;
    if (reason[i] == ')' && depth > 0) --depth;
    if (depth == 0 && (reason[i] == ':' || reason[i] == ';') && reason[i + 1] == ' ')
      return reason.substr(0, i);
  }
  return reason;
}

// A device's outcome in its summary row; a failed open says why.
std::string RowOutcome(const PortRun& r, const WriteEnd& w) {
  std::string outcome = DescribeResult(w.result);
  if (w.result.outcome == WriteOutcome::OpenFailed && !w.detail.empty())
    outcome += ": " + OpenReason(w);
  // Appended, not "#" + std::to_string(...), which sets off a false
  // -Wrestrict in g++ 12's string header.
  if (r.writes.size() > 1)
    outcome = std::string("#").append(std::to_string(w.device)).append(" ") + outcome;
  return outcome;
}

void PrintSummary(std::FILE* to, const std::vector<PortRun>& runs) {
  std::size_t width = 4, outcomes = 36;
  for (const PortRun& r : runs) {
    width = std::max(width, r.port.size());
    for (const WriteEnd& w : r.writes) outcomes = std::max(outcomes, RowOutcome(r, w).size());
  }
  const int ow = static_cast<int>(outcomes);
  std::lock_guard<std::mutex> lock(OutputMutex());
  bool serials = false;
  for (const PortRun& r : runs)
    for (const WriteEnd& w : r.writes) serials = serials || !w.serial.empty();
  std::fprintf(to, "\nSummary:\n  %-*s  %-*s %9s  %7s%s\n", static_cast<int>(width), "PORT", ow,
               "OUTCOME", "TIME", "PACKETS", serials ? "  SERIAL" : "");
  // The counts are the tallies' own, so that the last line says what the
  // tally lines said.
  std::string failed, stopped;
  int written = 0, devices = 0;
  bool cancelled = false;
  for (const PortRun& r : runs) {
    written += r.passed;
    devices += r.passed + r.failed;
    if (r.writes.empty()) {
      ++devices;
      std::fprintf(to, "  %-*s  %-*s %9s  %7s\n", static_cast<int>(width), r.port.c_str(), ow,
                   "port not found", "-", "-");
    }
    for (const WriteEnd& w : r.writes) {
      if (NoDevice(w)) continue;
      const std::string outcome = RowOutcome(r, w);
      std::fprintf(to, "  %-*s  %-*s %7.1f s  %7d%s%s\n", static_cast<int>(width), r.port.c_str(),
                   ow, outcome.c_str(), w.seconds, w.result.packets, serials ? "  " : "",
                   w.serial.empty() ? (serials ? "-" : "") : w.serial.c_str());
    }
    // A port whose every device was written has not failed, also when a
    // signal came while it waited for the next one. One whose loop ended
    // without a device to blame (the next one never came) says why it
    // stopped.
    if (r.failed > 0 || r.writes.empty()) {
      failed += (failed.empty() ? "" : ", ") + r.port;
    } else if (!r.interrupted && r.exitStatus != kExitWritten) {
      const WriteEnd& last = r.writes.back();
      stopped += "; " + r.port +
                 " stopped: " + (last.detail.empty() ? DescribeResult(last.result) : last.detail);
    }
    cancelled = cancelled || r.interrupted;
  }
  std::fprintf(to, "%d of %d written%s%s%s%s\n", written, devices,
               failed.empty() ? "" : "; failed: ", failed.c_str(), stopped.c_str(),
               cancelled ? "; cancelled" : "");
  std::fflush(to);
}

// One run of the program after its options are read: the image, the outputs,
// one view per port, and the Write on each port.
class Run {
 public:
  explicit Run(const Options& options) : o_(options) {}

  // Each step returns the exit status when the run ends there.
  std::optional<int> CheckFiles();
  std::optional<int> OpenOutputs();
  void LoadTheImage();
  void OpenSerials();
  void Start();
  void MakeViews();
  std::optional<int> PreparePorts();
  void Write();
  int Summarise();

 private:
  JobView& ViewOf(std::size_t i) { return events_ ? *views_[i] : *humanViews_[i]; }
  // The options take only speeds from their list: always a number.
  unsigned Baud() const { return static_cast<unsigned>(std::stoul(o_.baud)); }
  // A port that never gets a Write still gets its result, its report line
  // and its row in the summary.
  void EndBeforeWrite(std::size_t i, WriteOutcome outcome, int exitStatus,
                      const std::string& detail);
  // Said at once, and the end gets a status of its own even when every
  // device was written.
  std::function<void(const std::string&)> Lost(const char* what, const std::string& path);

  const Options& o_;
  const Clock::time_point start_ = Clock::now();
  std::unique_ptr<JsonLines> events_;
  TStringList lines_;
  ImageInfo image_;
  std::unique_ptr<TraceFile> trace_;
  std::unique_ptr<JsonLines> report_;
  std::string imageError_;    // the image was refused: no port gets a Write
  std::string numbersError_;  // nor when the numbers cannot be had
  SerialSource serials_;
  std::atomic<bool> recordLost_{false};
  std::FILE* human_ = stdout;
  std::unique_ptr<LiveBoard> board_;
  std::vector<std::unique_ptr<JobView>> humanViews_, views_;
  std::vector<std::unique_ptr<JsonView>> jsonViews_;
  std::vector<PortRun> runs_;
  std::vector<bool> ready_;
};

// Nothing is opened for writing before every file was checked.
std::optional<int> Run::CheckFiles() {
  if (o_.json) events_ = std::make_unique<JsonLines>(stdout);
  std::vector<RunFile> outputs, inputs, numberFiles;
  if (!o_.tracePath.empty()) outputs.push_back({"--trace", o_.tracePath});
  if (!o_.reportPath.empty()) outputs.push_back({"--report", o_.reportPath});
  const std::vector<RunFile> records = outputs;
  if (!o_.serialConfig.counterFile.empty())
    numberFiles.push_back({"--serial-file", o_.serialConfig.counterFile});
  if (!o_.serialConfig.listFile.empty())
    numberFiles.push_back({"--serial-list", o_.serialConfig.listFile});
  outputs.insert(outputs.end(), numberFiles.begin(), numberFiles.end());
  if (!o_.imagePath.empty()) inputs.push_back({"--image", o_.imagePath});
  for (const PortName& p : o_.ports)
    if (!p.IsUsb()) inputs.push_back({"--port", p.target});
  std::string error;
  if (!CheckRunFiles(outputs, inputs, error) ||
      !CheckNumberCompanions(records, numberFiles, error)) {
    std::fprintf(stderr, "veltra-loader-cli: %s\nNothing was sent.\n", error.c_str());
    return kExitUsage;
  }
  return std::nullopt;
}

std::function<void(const std::string&)> Run::Lost(const char* what, const std::string& path) {
  return [this, what, path](const std::string& why) {
    recordLost_ = true;
    const std::string text = std::string("cannot write the ") + what + " " + path + ": " + why +
                             "; what follows is not saved there";
    std::fprintf(stderr, "veltra-loader-cli: %s\n", text.c_str());
    if (events_) {
      events_->Write(FileNoteEvent(text, path, start_));
    }
  };
}

std::optional<int> Run::OpenOutputs() {
  if (!o_.tracePath.empty()) {
    trace_ = TraceFile::Open(o_.tracePath, start_);
    if (!trace_) {
      const int why = errno;
      std::fprintf(stderr, "veltra-loader-cli: cannot write the trace file %s: %s\n",
                   o_.tracePath.c_str(), std::strerror(why));
      return kExitUsage;
    }
    trace_->ShowPorts(o_.ports.size() > 1);
    trace_->OnFailure(Lost("trace file", o_.tracePath));
  }
  if (!o_.reportPath.empty()) {
    std::string why;
    report_ = JsonLines::Append(o_.reportPath, &why);
    if (!report_) {
      std::fprintf(stderr, "veltra-loader-cli: cannot append to the report file %s: %s\n",
                   o_.reportPath.c_str(), why.c_str());
      return kExitUsage;
    }
    report_->OnFailure(Lost("report file", o_.reportPath));
  }
  return std::nullopt;
}

// An image that is refused still gives every port its result.
void Run::LoadTheImage() {
  image_.name = o_.imagePath.empty() ? "built-in" : o_.imagePath;
  std::string note, bytes;
  if (!LoadImage(o_.imagePath, lines_, imageError_, &note, &bytes)) {
    std::fprintf(stderr, "veltra-loader-cli: %s\n", imageError_.c_str());
    return;
  }
  if (!note.empty()) std::fprintf(stderr, "veltra-loader-cli: %s\n", note.c_str());
  image_.sha256 = Sha256Hex(bytes);
  image_.lines = lines_.size();
}

// A counter or list that gives no number now gives no device one: every
// port gets its result, as for an image refused.
void Run::OpenSerials() {
  if (!imageError_.empty() || !o_.serial) return;
  const std::uint64_t devices = o_.loop && o_.count == 0
                                    ? 0
                                    : o_.ports.size() *
                                          static_cast<std::uint64_t>(o_.loop ? o_.count : 1);
  if (std::string error; !serials_.Open(o_.serialConfig, error, devices)) {
    numbersError_ = "no serial number could be taken: " + error;
    std::fprintf(stderr, "veltra-loader-cli: %s\nNothing was sent.\n", numbersError_.c_str());
  }
}

void Run::Start() {
  if (!events_) return;
  RunInfo info;
  info.image = image_;
  info.ports = Given(o_.ports);
  info.baud = Baud();
  info.eeprom = o_.eeprom;
  info.loop = o_.loop;
  events_->Write(StartEvent(info, start_));
}

void Run::MakeViews() {
  InstallInterruptHandlers();
  const unsigned baud = Baud();
  const std::size_t n = o_.ports.size();
  // People's texts go where the events do not.
  human_ = events_ ? stderr : stdout;
  const bool terminal = IsTerminal(human_);
  if (n > 1 && terminal && imageError_.empty() && numbersError_.empty())
    board_ = std::make_unique<LiveBoard>(human_, Given(o_.ports));
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& port = o_.ports[i].given;
    if (board_) {
      humanViews_.push_back(std::make_unique<BoardView>(*board_, i, baud));
    } else {
      auto text = std::make_unique<TextView>(human_, n > 1 ? port + ": " : "", terminal, baud);
      text->ShowTally(o_.loop);
      humanViews_.push_back(std::move(text));
    }
    if (events_) {
      jsonViews_.push_back(std::make_unique<JsonView>(*events_, port, image_, baud, start_));
      views_.push_back(std::make_unique<TeeView>(*humanViews_.back(), *jsonViews_.back()));
    }
  }
  runs_.assign(n, PortRun());
  for (std::size_t i = 0; i < n; ++i) runs_[i].port = o_.ports[i].given;
}

void Run::EndBeforeWrite(std::size_t i, WriteOutcome outcome, int exitStatus,
                         const std::string& detail) {
  WriteEnd end;
  end.port = runs_[i].port;
  end.given = o_.ports[i].given;
  end.result.outcome = outcome;
  end.exitStatus = exitStatus;
  end.detail = detail;
  end.attempted = false;
  if (Tallied(outcome, o_.loop)) runs_[i].failed = end.failed = 1;
  ViewOf(i).Finish(end);
  if (report_) report_->Write(ResultObject(end, image_, Baud(), start_));
  runs_[i].writes.push_back(end);
  runs_[i].last = end.result;
  runs_[i].exitStatus = exitStatus;
}

// A --port value that names no port now (usb: selectors, --wait-port) fails
// that port alone; the others go on.
std::optional<int> Run::PreparePorts() {
  const std::size_t n = o_.ports.size();
  ready_.assign(n, false);
  if (!imageError_.empty()) {
    for (std::size_t i = 0; i < n; ++i)
      EndBeforeWrite(i, WriteOutcome::ImageError, kExitImageError, imageError_);
    return std::nullopt;
  }
  if (!numbersError_.empty()) {
    for (std::size_t i = 0; i < n; ++i)
      EndBeforeWrite(i, WriteOutcome::NoSerialNumber, kExitNoSerialNumber, numbersError_);
    return std::nullopt;
  }
  bool cancelled = false;
  for (std::size_t i = 0; i < n; ++i) {
    std::string resolved, why;
    const PortReady r = cancelled
                            ? PortReady::kCancelled
                            : PreparePort(o_.ports[i], o_.waitPortSeconds, PortSource{o_.testRoot},
                                          Interrupted, resolved, &why);
    switch (r) {
      case PortReady::kReady:
        ready_[i] = true;
        runs_[i].port = resolved;
        if (events_) jsonViews_[i]->Resolved(resolved);
        break;
      case PortReady::kCancelled:
        // This port and every one after it: a signal ends the whole run.
        cancelled = true;
        EndBeforeWrite(i, WriteOutcome::WaitCancelled, InterruptExitStatus(),
                       "cancelled while waiting for the port");
        break;
      case PortReady::kFailed:
        EndBeforeWrite(i, WriteOutcome::OpenFailed, kExitOpenFailed, why);
        break;
    }
  }
  std::vector<RunFile> named;
  for (std::size_t i = 0; i < n; ++i)
    if (ready_[i]) named.push_back({o_.ports[i].given, runs_[i].port});
  std::string error;
  if (!CheckDistinctPorts(named, error)) {
    if (board_) board_->Close();
    std::fprintf(stderr, "veltra-loader-cli: %s\nNothing was sent.\n", error.c_str());
    return kExitUsage;
  }
  return std::nullopt;
}

void Run::Write() {
  JobOutputs outputs;
  outputs.serials = o_.serial ? &serials_ : nullptr;
  outputs.trace = trace_.get();
  outputs.start = start_;
  if (report_)
    outputs.result = [this](const WriteEnd& end) {
      report_->Write(ResultObject(end, image_, Baud(), start_));
    };
  if (report_ || events_)
    outputs.sending = [this](const WriteEnd& end) {
      const Json record = SendingObject(end, start_);
      if (events_) events_->Write(record);
      if (!report_) return true;
      report_->Write(record);
      return !report_->Failed();
    };
  outputs.cancelled = Interrupted;
  outputs.cancelStatus = InterruptExitStatus;
  auto run = [&](std::size_t i, const TStringList& image) {
    if (!ready_[i]) return;
    JobSettings s;
    s.port = runs_[i].port;
    s.given = o_.ports[i].given;
    s.baud = o_.baud;
    s.eeprom = o_.eeprom;
    s.waitTimeoutSeconds = o_.waitTimeoutSeconds;
    s.loop = o_.loop;
    s.count = o_.count;
    s.rearmGapSeconds = o_.rearmGapSeconds;
    s.returnSeconds = o_.returnSeconds;
    s.testRoot = o_.testRoot;
    if (o_.serialAt) s.serialAt = static_cast<std::uint16_t>(*o_.serialAt);
    s.packetBytes = o_.packetBytes;
    runs_[i] = RunPort(s, image, ViewOf(i), outputs);
  };
  const std::size_t n = o_.ports.size();
  if (n == 1) {
    run(0, lines_);
  } else {
    // Each port on its own thread with its own engine, port and copy of the
    // image: nothing is shared but the output streams and the numbers.
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i) {
      threads.emplace_back([&, i, copy = lines_] { run(i, copy); });
    }
    for (std::thread& t : threads) t.join();
  }
  if (board_) board_->Close();
}

int Run::Summarise() {
  int status = kExitWritten;
  for (const PortRun& r : runs_) {
    if (r.exitStatus != kExitWritten) {
      status = r.exitStatus;
      break;
    }
  }
  // Cancelled by a signal: say which one, as a shell would.
  if (status == kExitCancelled && Interrupted()) status = InterruptExitStatus();
  if (status == kExitWritten && recordLost_) {
    status = kExitNotSaved;
    std::fprintf(stderr, "veltra-loader-cli: written, but the record was not saved (see above)\n");
  }
  if (runs_.size() > 1 || o_.loop) PrintSummary(human_, runs_);
  if (events_) {
    events_->Write(SummaryEvent(status, !recordLost_, runs_, Given(o_.ports), start_));
  }
  return status;
}

// The options, or the exit status when they end the run: refused, --help or
// --version.
std::optional<int> ReadOptions(int argc, char** argv, Options& options) {
  std::string error;
  if (!ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    PrintUsageError(error, stderr);
    return kExitUsage;
  }
  if (options.help) {
    PrintUsage(stdout);
    return kExitWritten;
  }
  if (options.version) {
    std::printf("veltra-loader-cli %s\n", kVersion);
    return kExitWritten;
  }
  return std::nullopt;
}

// --list-ports and --check-port answer and end the run.
std::optional<int> AnswerAboutPorts(const Options& options) {
  const PortSource source{options.testRoot};
  if (options.listPorts) return PrintPortList(options.json, source);
  if (options.checkPort.given.empty()) return std::nullopt;
  InstallInterruptHandlers();
  std::string port, why;
  PortCheck check;
  switch (
      PreparePort(options.checkPort, options.waitPortSeconds, source, Interrupted, port, &why)) {
    case PortReady::kReady:
      if (!options.json) return CheckPort(port, options.baud, stdout, stderr);
      check = RunPortCheck(port, options.baud);
      if (!check.box.empty()) std::fprintf(stderr, "%s\n", check.box.c_str());
      if (!check.cause.empty())
        std::fprintf(stderr, "veltra-loader-cli: %s\n", check.cause.c_str());
      break;
    case PortReady::kCancelled: return InterruptExitStatus();
    case PortReady::kFailed:
      check.cause = why;
      check.exitStatus = kExitOpenFailed;
      break;
  }
  // One object, for a program to read whole.
  Json o;
  o["port_given"] = options.checkPort.given;
  o["port"] = port.empty() ? Json(nullptr) : Json(port);
  o["steps"] = check.steps;
  o["usable"] = check.usable;
  o["failed_step"] = check.box.empty() ? Json(nullptr) : Json(check.box);
  o["cause"] = check.cause.empty() ? Json(nullptr) : Json(check.cause);
  o["notes"] = check.notes;
  o["exit_status"] = check.exitStatus;
  std::printf("%s\n", JsonText(o).c_str());
  return check.exitStatus;
}

// --check-image: the image's part of a Write, with its messages and its
// exit status, and no port opened: a line can check a file before a shift.
std::optional<int> CheckImageOnly(const Options& options) {
  if (options.checkImage.empty()) return std::nullopt;
  TStringList lines;
  std::string error, note, bytes;
  if (!LoadImage(options.checkImage, lines, error, &note, &bytes)) {
    std::fprintf(stderr, "veltra-loader-cli: %s\n", error.c_str());
    return kExitImageError;
  }
  if (!note.empty()) std::fprintf(stderr, "veltra-loader-cli: %s\n", note.c_str());
  // The records as the Write would walk them: joined as it joins them, and
  // refused where it would refuse the joined image.
  std::string sent = std::to_string(lines.size()) + " records";
  if (options.packetBytes > 0) {
    JoinedImage joined;
    if (!JoinRecords(lines, options.packetBytes, joined, error)) {
      std::fprintf(stderr, "veltra-loader-cli: %s\nNothing was sent.\n", error.c_str());
      return kExitImageError;
    }
    sent = std::to_string(joined.lines.size()) + " records (" + std::to_string(lines.size()) +
           " joined into packets of up to " + std::to_string(options.packetBytes) + " bytes)";
    lines = std::move(joined.lines);
  }
  if (!options.eeprom) {
    CheckedImage walked;
    hex::Fault fault;
    if (CheckImageText(ImageText(lines), walked, fault) && walked.eepromRecords > 0)
      sent += ", " + std::to_string(walked.eepromRecords) +
              " of the EEPROM data area passed over (--no-eeprom)";
  }
  std::printf("%s: a Write takes it: %s, sha256 %s\n", options.checkImage.c_str(), sent.c_str(),
              Sha256Hex(bytes).c_str());
  return kExitWritten;
}

}  // namespace

int main(int argc, char** argv) {
  KeepStandardDescriptorsOpen();
  Options options;
  if (const auto status = ReadOptions(argc, argv, options)) return *status;
  if (const auto status = AnswerAboutPorts(options)) return *status;
  if (const auto status = CheckImageOnly(options)) return *status;
  Run run(options);
  if (const auto status = run.CheckFiles()) return *status;
  if (const auto status = run.OpenOutputs()) return *status;
  run.LoadTheImage();
  run.OpenSerials();
  run.Start();
  run.MakeViews();
  if (const auto status = run.PreparePorts()) return *status;
  run.Write();
  return run.Summarise();
}
