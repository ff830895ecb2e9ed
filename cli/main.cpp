// SPDX-License-Identifier: MIT
// veltra-loader-cli: the same Write as the window, for scripts and production
// lines. Status texts go to standard output, message boxes to standard error
// (with --json, events go to standard output and every text to standard error).
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/events.h"
#include "cli/image_source.h"
#include "cli/interrupt.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/port_check.h"
#include "cli/ports.h"
#include "cli/sha256.h"
#include "cli/text_view.h"
#include "cli/write_job.h"
#include "serial/recording_port.h"
#include "serial/serial_port.h"
#include "veltra_version.h"

using namespace veltra;
using namespace veltra::cli;

namespace {

void PrintSummary(std::FILE* to, const std::vector<PortRun>& runs) {
  std::size_t width = 4;
  for (const PortRun& r : runs) width = std::max(width, r.port.size());
  std::lock_guard<std::mutex> lock(OutputMutex());
  std::fprintf(to, "\nSummary:\n  %-*s  %-36s %9s  %7s\n", static_cast<int>(width), "PORT",
               "OUTCOME", "TIME", "PACKETS");
  std::string failed;
  int written = 0, devices = 0;
  for (const PortRun& r : runs) {
    if (r.writes.empty()) {
      ++devices;
      std::fprintf(to, "  %-*s  %-36s %9s  %7s\n", static_cast<int>(width), r.port.c_str(),
                   "port not found", "-", "-");
    }
    for (const WriteEnd& w : r.writes) {
      ++devices;
      if (w.result.outcome == WriteOutcome::Written) ++written;
      std::string outcome = DescribeResult(w.result);
      // Appended, not "#" + std::to_string(...), which sets off a false
      // -Wrestrict in g++ 12's string header.
      if (r.writes.size() > 1)
        outcome = std::string("#").append(std::to_string(w.device)).append(" ") + outcome;
      std::fprintf(to, "  %-*s  %-36s %7.1f s  %7d\n", static_cast<int>(width), r.port.c_str(),
                   outcome.c_str(), w.seconds, w.result.packets);
    }
    if (r.exitStatus != kExitWritten) failed += (failed.empty() ? "" : ", ") + r.port;
  }
  std::fprintf(to, "%d of %d written%s%s\n", written, devices,
               failed.empty() ? "" : "; failed: ", failed.c_str());
  std::fflush(to);
}

// One run of the program after its options are read: the image, the outputs,
// one view per port, and the Write on each port.
class Run {
 public:
  explicit Run(const Options& options) : o_(options) {}

  // Each step returns the exit status when the run ends there.
  std::optional<int> LoadTheImage();
  std::optional<int> OpenOutputs();
  void MakeViews();
  std::optional<int> PreparePorts();
  void Write();
  int Summarise();

 private:
  JobView& ViewOf(std::size_t i) { return events_ ? *views_[i] : *humanViews_[i]; }

  const Options& o_;
  const Clock::time_point start_ = Clock::now();
  std::unique_ptr<JsonLines> events_;
  TStringList lines_;
  ImageInfo image_;
  std::unique_ptr<TraceFile> trace_;
  std::unique_ptr<JsonLines> report_;
  std::FILE* human_ = stdout;
  std::unique_ptr<LiveBoard> board_;
  std::vector<std::unique_ptr<JobView>> humanViews_, jsonViews_, views_;
  std::vector<PortRun> runs_;
  std::vector<bool> ready_;
};

std::optional<int> Run::LoadTheImage() {
  if (o_.json) events_ = std::make_unique<JsonLines>(stdout);
  image_.name = o_.imagePath.empty() ? "built-in" : o_.imagePath;
  std::string error, note, bytes;
  if (!LoadImage(o_.imagePath, lines_, error, &note, &bytes)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    if (events_) {
      Json e = EventHead("result", "", start_);
      e["outcome"] = OutcomeName(WriteOutcome::ImageError);
      e["exit_status"] = kExitImageError;
      e["description"] = error;
      events_->Write(e);
    }
    return kExitImageError;
  }
  if (!note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
  image_.sha256 = Sha256Hex(bytes);
  image_.lines = lines_.size();
  return std::nullopt;
}

std::optional<int> Run::OpenOutputs() {
  if (!o_.tracePath.empty()) {
    trace_ = TraceFile::Open(o_.tracePath, start_);
    if (!trace_) {
      std::fprintf(stderr, "veltra-loader-cli: cannot write the trace file %s\n",
                   o_.tracePath.c_str());
      return kExitUsage;
    }
    trace_->ShowPorts(o_.ports.size() > 1);
  }
  if (!o_.reportPath.empty()) {
    report_ = JsonLines::Append(o_.reportPath);
    if (!report_) {
      std::fprintf(stderr, "veltra-loader-cli: cannot append to the report file %s\n",
                   o_.reportPath.c_str());
      return kExitUsage;
    }
  }
  if (events_) {
    Json e = EventHead("start", "", start_);
    e["program"] = "veltra-loader-cli";
    e["version"] = kVersion;
    e["image"] = {{"name", image_.name}, {"sha256", image_.sha256}, {"lines", image_.lines}};
    Json ports = Json::array();
    for (const std::string& p : o_.ports) ports.push_back(PortObject(p));
    e["ports"] = ports;
    e["baud"] = o_.baud;
    e["eeprom"] = o_.eeprom;
    e["loop"] = o_.loop;
    events_->Write(e);
  }
  return std::nullopt;
}

void Run::MakeViews() {
  InstallInterruptHandlers();
  const unsigned baud = static_cast<unsigned>(std::stoul(o_.baud));
  const std::size_t n = o_.ports.size();
  // People's texts go where the events do not.
  human_ = events_ ? stderr : stdout;
  const bool terminal = IsTerminal(human_);
  if (n > 1 && terminal) board_ = std::make_unique<LiveBoard>(human_, o_.ports);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& port = o_.ports[i];
    if (board_) {
      humanViews_.push_back(std::make_unique<BoardView>(*board_, i, baud));
    } else {
      auto text = std::make_unique<TextView>(human_, n > 1 ? port + ": " : "", terminal, baud);
      text->ShowTally(o_.loop);
      humanViews_.push_back(std::move(text));
    }
    if (events_) {
      jsonViews_.push_back(std::make_unique<JsonView>(*events_, port, image_, start_));
      views_.push_back(std::make_unique<TeeView>(*humanViews_.back(), *jsonViews_.back()));
    }
  }
}

// A --port value that names no port now (usb: selectors, --wait-port) fails
// that port alone; the others go on.
std::optional<int> Run::PreparePorts() {
  const std::size_t n = o_.ports.size();
  runs_.assign(n, PortRun());
  ready_.assign(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    std::string resolved;
    switch (PreparePort(o_.ports[i], o_.waitPortSeconds, PortSource{o_.testRoot}, Interrupted,
                        resolved)) {
      case PortReady::kReady:
        ready_[i] = true;
        runs_[i].port = resolved;
        break;
      case PortReady::kCancelled: return InterruptExitStatus();
      case PortReady::kFailed:
        runs_[i].port = o_.ports[i];
        runs_[i].exitStatus = kExitOpenFailed;
        break;
    }
  }
  return std::nullopt;
}

void Run::Write() {
  JobOutputs outputs;
  outputs.trace = trace_.get();
  outputs.report = report_.get();
  outputs.image = &image_;
  outputs.start = start_;
  auto run = [&](std::size_t i, const TStringList& image) {
    if (!ready_[i]) return;
    JobSettings s;
    s.port = runs_[i].port;
    s.baud = o_.baud;
    s.eeprom = o_.eeprom;
    s.waitTimeoutSeconds = o_.waitTimeoutSeconds;
    s.loop = o_.loop;
    s.count = o_.count;
    s.rearmGapSeconds = o_.rearmGapSeconds;
    runs_[i] = RunPort(s, image, ViewOf(i), outputs);
  };
  const std::size_t n = o_.ports.size();
  if (n == 1) {
    run(0, lines_);
  } else {
    // Each port on its own thread with its own engine, port and copy of the
    // image: nothing is shared but the output streams.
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
  if (runs_.size() > 1 || o_.loop) PrintSummary(human_, runs_);
  if (events_) {
    Json e = EventHead("summary", "", start_);
    e["exit_status"] = status;
    Json ports = Json::array();
    for (const PortRun& r : runs_) {
      ports.push_back({{"port", r.port},
                       {"exit_status", r.exitStatus},
                       {"passed", r.passed},
                       {"failed", r.failed},
                       {"seconds", r.seconds}});
    }
    e["ports"] = ports;
    events_->Write(e);
  }
  // Cancelled by a signal: say which one, as a shell would.
  if (status == kExitCancelled && Interrupted()) return InterruptExitStatus();
  return status;
}

// The options, or the exit status when they end the run: refused, --help or
// --version.
std::optional<int> ReadOptions(int argc, char** argv, Options& options) {
  std::string error;
  if (!ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    std::fprintf(stderr, "veltra-loader-cli: %s\n\n", error.c_str());
    PrintUsage(stderr);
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
  if (options.checkPort.empty()) return std::nullopt;
  InstallInterruptHandlers();
  std::string port;
  switch (PreparePort(options.checkPort, options.waitPortSeconds, source, Interrupted, port)) {
    case PortReady::kReady: return CheckPort(port, options.baud, stdout, stderr);
    case PortReady::kCancelled: return InterruptExitStatus();
    case PortReady::kFailed: break;
  }
  return kExitOpenFailed;
}

}  // namespace

int main(int argc, char** argv) {
  KeepStandardDescriptorsOpen();
  Options options;
  if (const auto status = ReadOptions(argc, argv, options)) return *status;
  if (const auto status = AnswerAboutPorts(options)) return *status;
  Run run(options);
  if (const auto status = run.LoadTheImage()) return *status;
  if (const auto status = run.OpenOutputs()) return *status;
  run.MakeViews();
  if (const auto status = run.PreparePorts()) return *status;
  run.Write();
  return run.Summarise();
}
