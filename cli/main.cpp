// SPDX-License-Identifier: MIT
// veltra-loader-cli: the same Write as the window, for scripts and production
// lines. Status texts go to standard output, message boxes to standard error
// (with --json, events go to standard output and every text to standard error).
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/events.h"
#include "cli/image_source.h"
#include "cli/interrupt.h"
#include "cli/options.h"
#include "cli/port_check.h"
#include "cli/port_select.h"
#include "cli/recording_port.h"
#include "cli/sha256.h"
#include "cli/text_view.h"
#include "cli/write_job.h"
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

}  // namespace

int main(int argc, char** argv) {
  KeepStandardDescriptorsOpen();
  Options options;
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
  PortSource portSource;
  portSource.testRoot = options.testRoot;
  if (options.listPorts) return PrintPortList(options.json, portSource);
  if (!options.checkPort.empty()) {
    InstallInterruptHandlers();
    std::string port;
    switch (
        PreparePort(options.checkPort, options.waitPortSeconds, portSource, Interrupted, port)) {
      case PortReady::kReady: return CheckPort(port, options.baud, stdout, stderr);
      case PortReady::kCancelled: return InterruptExitStatus();
      case PortReady::kFailed: return kExitOpenFailed;
    }
  }

  const auto start = Clock::now();
  std::unique_ptr<JsonLines> events;
  if (options.json) events = std::make_unique<JsonLines>(stdout);

  TStringList lines;
  ImageInfo image;
  image.name = options.imagePath.empty() ? "built-in" : options.imagePath;
  std::string imageNote;
  std::string imageBytes;
  if (!LoadImage(options.imagePath, lines, error, &imageNote, &imageBytes)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    if (events) {
      JsonObject o = EventHead("result", "", start);
      o.Add("outcome", OutcomeName(WriteOutcome::ImageError)).Add("exit_status", kExitImageError);
      o.Add("description", error);
      events->Write(o);
    }
    return kExitImageError;
  }
  if (!imageNote.empty()) std::fprintf(stderr, "%s\n", imageNote.c_str());
  image.sha256 = Sha256Hex(imageBytes);
  image.lines = lines.size();

  std::unique_ptr<TraceFile> trace;
  if (!options.tracePath.empty()) {
    trace = TraceFile::Open(options.tracePath, start);
    if (!trace) {
      std::fprintf(stderr, "veltra-loader-cli: cannot write the trace file %s\n",
                   options.tracePath.c_str());
      return kExitUsage;
    }
    trace->ShowPorts(options.ports.size() > 1);
  }
  std::unique_ptr<JsonLines> report;
  if (!options.reportPath.empty()) {
    report = JsonLines::Append(options.reportPath);
    if (!report) {
      std::fprintf(stderr, "veltra-loader-cli: cannot append to the report file %s\n",
                   options.reportPath.c_str());
      return kExitUsage;
    }
  }

  if (events) {
    JsonObject o = EventHead("start", "", start);
    o.Add("program", "veltra-loader-cli").Add("version", kVersion);
    JsonObject img;
    img.Add("name", image.name).Add("sha256", image.sha256);
    img.Add("lines", static_cast<std::int64_t>(image.lines));
    o.Add("image", img);
    std::vector<std::string> ports;
    for (const std::string& p : options.ports) ports.push_back(PortObject(p).Text());
    o.AddRaw("ports", JsonArray(ports));
    o.Add("baud", options.baud).Add("eeprom", options.eeprom).Add("loop", options.loop);
    events->Write(o);
  }

  InstallInterruptHandlers();
  const unsigned baud = static_cast<unsigned>(std::stoul(options.baud));
  const std::size_t n = options.ports.size();
  // People's texts go where the events do not.
  std::FILE* human = events ? stderr : stdout;
  const bool terminal = IsTerminal(human);
  std::unique_ptr<LiveBoard> board;
  if (n > 1 && terminal) board = std::make_unique<LiveBoard>(human, options.ports);

  std::vector<std::unique_ptr<JobView>> humanViews, jsonViews, views;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& port = options.ports[i];
    if (board) {
      humanViews.push_back(std::make_unique<BoardView>(*board, i, baud));
    } else {
      auto text = std::make_unique<TextView>(human, n > 1 ? port + ": " : "", terminal, baud);
      text->ShowTally(options.loop);
      humanViews.push_back(std::move(text));
    }
    if (events) {
      jsonViews.push_back(std::make_unique<JsonView>(*events, port, image, start));
      views.push_back(std::make_unique<TeeView>(*humanViews.back(), *jsonViews.back()));
    }
  }
  auto viewOf = [&](std::size_t i) -> JobView& { return events ? *views[i] : *humanViews[i]; };

  JobOutputs outputs;
  outputs.trace = trace.get();
  outputs.report = report.get();
  outputs.image = &image;
  outputs.start = start;
  std::vector<PortRun> runs(n);
  auto settingsOf = [&](std::size_t i) {
    JobSettings s;
    s.port = options.ports[i];
    s.baud = options.baud;
    s.eeprom = options.eeprom;
    s.waitTimeoutSeconds = options.waitTimeoutSeconds;
    s.loop = options.loop;
    s.count = options.count;
    s.rearmGapSeconds = options.rearmGapSeconds;
    return s;
  };
  // A --port value that names no port now (usb: selectors, --wait-port)
  // fails that port alone; the others go on.
  std::vector<bool> ready(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    std::string resolved;
    switch (
        PreparePort(options.ports[i], options.waitPortSeconds, portSource, Interrupted, resolved)) {
      case PortReady::kReady:
        ready[i] = true;
        runs[i].port = resolved;
        break;
      case PortReady::kCancelled: return InterruptExitStatus();
      case PortReady::kFailed:
        runs[i].port = options.ports[i];
        runs[i].exitStatus = kExitOpenFailed;
        break;
    }
  }
  auto run = [&](std::size_t i, const TStringList& image) {
    if (!ready[i]) return;
    JobSettings s = settingsOf(i);
    s.port = runs[i].port;
    runs[i] = RunPort(s, image, viewOf(i), outputs);
  };
  if (n == 1) {
    run(0, lines);
  } else {
    // Each port on its own thread with its own engine, port and copy of the
    // image: nothing is shared but the output streams.
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i) {
      threads.emplace_back([&, i, copy = lines] { run(i, copy); });
    }
    for (std::thread& t : threads) t.join();
  }
  if (board) board->Close();

  int status = kExitWritten;
  for (const PortRun& r : runs) {
    if (r.exitStatus != kExitWritten) {
      status = r.exitStatus;
      break;
    }
  }
  if (n > 1 || options.loop) PrintSummary(human, runs);
  if (events) {
    JsonObject o = EventHead("summary", "", start);
    o.Add("exit_status", status);
    std::vector<std::string> ports;
    for (const PortRun& r : runs) {
      JsonObject p;
      p.Add("port", r.port).Add("exit_status", r.exitStatus).Add("passed", r.passed);
      p.Add("failed", r.failed).Add("seconds", r.seconds);
      ports.push_back(p.Text());
    }
    o.AddRaw("ports", JsonArray(ports));
    events->Write(o);
  }
  // Cancelled by a signal: say which one, as a shell would.
  if (status == kExitCancelled && Interrupted()) return InterruptExitStatus();
  return status;
}
