// SPDX-License-Identifier: MIT
// How close a Write comes to the line's own limit, and what one exchange
// costs when the device answers at once. Run it on a quiet machine:
//   build/default/bench/veltra-write-bench [path/to/veltra-bootsim]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/counting_port.h"
#include "engine/downloader.h"
#include "platform/clock.h"
#include "resources/embedded.h"
#include "serial/posix_port.h"
#include "tests/support/process.h"

namespace {

using namespace veltra;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class BenchWindow : public WindowServices {
 public:
  void SetStatusText(const std::string&) override {
    const WritePhase phase = engine->Phase();
    if (phase == shownPhase) return;
    shownPhase = phase;
    if (phase == WritePhase::Transfer) transferStarted = Clock::now();
    if (phase == WritePhase::Waiting) {
      waitStarted = Clock::now();
      waitCpuStarted = CpuSeconds();
    }
  }
  void SetProgress(int) override {}
  void ShowMessage(const std::string& text) override {
    std::fprintf(stderr, "box: %s\n", text.c_str());
  }
  void ProcessMessages() override {
    const auto now = Clock::now();
    // Inside the walk every exchange starts by pumping: the gaps between
    // those moments are the time each exchange takes.
    if (engine->Phase() == WritePhase::Transfer) marks.push_back(now);
    if (cancelWaitAfter.count() > 0 && engine->Phase() == WritePhase::Waiting &&
        now - waitStarted >= cancelWaitAfter) {
      waitCpu = CpuSeconds() - waitCpuStarted;
      waitWall = std::chrono::duration<double>(now - waitStarted).count();
      engine->CancelRequested = true;
    }
  }
  void TimedWait() override { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }
  void Beep() override {}
  bool EepromChecked() override { return true; }

  Downloader* engine = nullptr;
  WritePhase shownPhase = WritePhase::Idle;
  std::vector<Clock::time_point> marks;
  Clock::time_point transferStarted, waitStarted;
  std::chrono::milliseconds cancelWaitAfter{0};
  double waitCpuStarted = 0, waitCpu = 0, waitWall = 0;
};

struct Result {
  WriteResult result;
  double seconds = 0;
  std::vector<double> exchangeMicros;
  double waitCpu = 0, waitWall = 0;
};

Result RunWrite(const std::string& sim, std::vector<std::string> simArgs,
                std::chrono::milliseconds cancelWaitAfter = std::chrono::milliseconds(0)) {
  simArgs.insert(simArgs.begin(), sim);
  veltra::testing::Child child;
  Result r;
  const std::string port = veltra::testing::StartSimulator(child, simArgs);
  if (port.empty()) {
    std::fprintf(stderr, "the simulator did not start: %s\n", child.errText.c_str());
    return r;
  }

  EmbeddedResources resources;
  TStringList lines;
  std::string error;
  LoadImageResource(resources, kImageResourceName, lines, error);

  BenchWindow window;
  bench::CountingOpener opener(std::make_unique<PosixPortOpener>());
  Downloader engine(window, opener);
  window.engine = &engine;
  window.cancelWaitAfter = cancelWaitAfter;
  engine.Setup.PortName = port;
  bench::CountingPort::bytes = 0;

  const auto start = Clock::now();
  engine.Programing(lines);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.result = engine.LastResult();
  r.waitCpu = window.waitCpu;
  r.waitWall = window.waitWall;
  for (std::size_t i = 1; i < window.marks.size(); ++i)
    r.exchangeMicros.push_back(
        std::chrono::duration<double, std::micro>(window.marks[i] - window.marks[i - 1]).count());
  engine.Port().CloseCom();
  child.Signal(SIGTERM);
  child.Wait(5000);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string sim = argc > 1 ? argv[1] : VELTRA_BOOTSIM;
  constexpr double kBaud = 19200;

  // 1. The whole image at a modelled 19,200 baud.
  const Result line = RunWrite(sim, {"--baud", "19200"});
  const double bytes = static_cast<double>(bench::CountingPort::bytes);
  const double limit = bytes * 10.0 / kBaud + 2 * 0.250;
  std::printf("write at 19200 baud: %s\n", DescribeResult(line.result).c_str());
  std::printf("  %.0f bytes on the wire, wire-time limit %.3f s, took %.3f s: %.3f x the limit\n",
              bytes, limit, line.seconds, line.seconds / limit);

  // 1b. The same behind a USB adapter's latency timer: the default 16 ms,
  // the same with the answers' last byte as its event character (what the
  // Windows port sets), and the 1 ms that low latency gives.
  bool adaptersOk = true;
  const struct {
    const char* what;
    std::vector<std::string> args;
  } adapters[] = {
      {"a 16 ms latency timer", {"--latency-ms", "16"}},
      {"a 16 ms latency timer, event character E4", {"--latency-ms", "16", "--event-char", "E4"}},
      {"a 1 ms latency timer", {"--latency-ms", "1"}},
  };
  for (const auto& adapter : adapters) {
    std::vector<std::string> args{"--baud", "19200"};
    args.insert(args.end(), adapter.args.begin(), adapter.args.end());
    const Result held = RunWrite(sim, args);
    const double heldLimit = static_cast<double>(bench::CountingPort::bytes) * 10.0 / kBaud +
                             2 * 0.250;
    std::printf("write at 19200 baud behind %s: %s\n", adapter.what,
                DescribeResult(held.result).c_str());
    std::printf("  took %.3f s: %.3f x the wire-time limit\n", held.seconds,
                held.seconds / heldLimit);
    adaptersOk = adaptersOk && held.result.outcome == WriteOutcome::Written;
  }

  // 2. Exchanges with a device that answers at once.
  Result instant = RunWrite(sim, {});
  std::vector<double>& us = instant.exchangeMicros;
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    std::printf("instant device: %s\n", DescribeResult(instant.result).c_str());
    std::printf("  %zu exchanges: median %.1f us, 99th percentile %.1f us, worst %.1f us\n",
                us.size(), us[us.size() / 2], us[us.size() * 99 / 100], us.back());
  }

  // 3. Waiting for a device that stays off.
  const Result off = RunWrite(sim, {"--never-hello"}, std::chrono::milliseconds(5000));
  std::printf("waiting for the hello: %s\n", DescribeResult(off.result).c_str());
  if (off.waitWall > 0)
    std::printf("  %.3f s of CPU over %.3f s of waiting: %.2f %% of one core\n", off.waitCpu,
                off.waitWall, 100.0 * off.waitCpu / off.waitWall);
  return adaptersOk && line.result.outcome == WriteOutcome::Written &&
                 instant.result.outcome == WriteOutcome::Written
             ? 0
             : 1;
}
