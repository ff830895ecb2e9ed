// SPDX-License-Identifier: MIT
// A Write through ser2net on 127.0.0.1, in front of the simulated device's
// pseudo-terminal: how close it comes to the line's own limit at a modelled
// 19,200 baud, and what one exchange costs with an instant device, through
// ser2net (RFC 2217 and plain TCP) and on the pseudo-terminal directly.
// ser2net's chardelay (a wait of about two characters after the device's
// last byte) is measured on and off. Then the whole image through a relay
// that delays every byte, as a tunnel or a far site does, at round trips of
// 0, 120, 400 and 1,000 ms, with and without --packet-bytes 32: what a long
// round trip costs a Write. Those runs take minutes each and wait nearly
// all the time, so they run side by side. Run it on a quiet machine:
//   build/default/bench/veltra-net-bench [--distance-only]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/counting_port.h"
#include "bench/marking_window.h"
#include "engine/downloader.h"
#include "platform/clock.h"
#include "resources/embedded.h"
#include "serial/openers.h"
#include "serial/serial_port.h"
#include "tests/support/delay_relay.h"
#include "tests/support/process.h"
#include "tests/support/ser2net.h"

namespace {

using namespace veltra;
using veltra::testing::Scheme;

struct Result {
  bool written = false;
  std::string outcome;
  double seconds = 0;
  std::vector<double> exchangeMicros;
};

enum class Via { Pty, Rfc2217, Socket };

Result RunWrite(Via via, const std::vector<std::string>& simArgs, bool charDelay = true) {
  std::vector<std::string> argv{VELTRA_BOOTSIM, "--timeout-s", "60"};
  argv.insert(argv.end(), simArgs.begin(), simArgs.end());
  veltra::testing::Child sim;
  Result r;
  const std::string pty = veltra::testing::StartSimulator(sim, argv);
  if (pty.empty()) {
    r.outcome = "the simulator did not start: " + sim.errText;
    return r;
  }
  veltra::testing::Ser2net server;
  std::string port = pty;
  if (via != Via::Pty) {
    if (!server.Start({{via == Via::Rfc2217 ? Scheme::Rfc2217 : Scheme::Socket, pty}}, charDelay)) {
      r.outcome = "ser2net did not start: " + server.Log();
      return r;
    }
    port = server.Name(0);
  }

  EmbeddedResources resources;
  TStringList lines;
  std::string error;
  LoadImageResource(resources, kImageResourceName, lines, error);
  bench::MarkingWindow window;
  bench::CountingOpener opener(MakePortOpener());
  Downloader engine(window, opener);
  window.engine = &engine;
  engine.Setup.PortName = port;
  bench::CountingPort::bytes = 0;

  const auto start = Clock::now();
  engine.Programing(lines);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.written = engine.LastResult().outcome == WriteOutcome::Written;
  r.outcome = DescribeResult(engine.LastResult());
  for (std::size_t i = 1; i < window.marks.size(); ++i)
    r.exchangeMicros.push_back(
        std::chrono::duration<double, std::micro>(window.marks[i] - window.marks[i - 1]).count());
  engine.Port().CloseCom();
  sim.Signal(SIGTERM);
  sim.Wait(5000);
  return r;
}

void PrintExchanges(const char* what, Result r) {
  std::vector<double>& us = r.exchangeMicros;
  std::sort(us.begin(), us.end());
  std::printf("instant device, %s: %s\n", what, r.outcome.c_str());
  if (!us.empty())
    std::printf("  %zu exchanges: median %.1f us, 99th percentile %.1f us, worst %.1f us\n",
                us.size(), us[us.size() / 2], us[us.size() * 99 / 100], us.back());
}

// One Write of the built-in image by the command line, through ser2net
// behind a delaying relay, at a modelled 19,200 baud.
struct DistanceRun {
  int roundTripMs = 0;
  bool joined = false;
  Scheme scheme = Scheme::Rfc2217;
  veltra::testing::Child sim;
  veltra::testing::Ser2net server;
  veltra::testing::DelayRelay relay;
  veltra::testing::Child cli;
  Clock::time_point start;
  double seconds = 0;
};

bool RunDistances() {
  std::vector<std::unique_ptr<DistanceRun>> runs;
  for (Scheme scheme : {Scheme::Rfc2217, Scheme::Socket})
    for (bool joined : {false, true})
      for (int rtt : {0, 120, 400, 1000}) {
        auto r = std::make_unique<DistanceRun>();
        r->roundTripMs = rtt;
        r->joined = joined;
        r->scheme = scheme;
        const std::string pty = veltra::testing::StartSimulator(
            r->sim, {VELTRA_BOOTSIM, "--baud", "19200", "--timeout-s", "3000"});
        if (pty.empty() || !r->server.Start({{scheme, pty}}, false) ||
            !r->relay.Start(r->server.Port(0), rtt)) {
          std::printf("round trip %d ms: could not start the device, ser2net or the relay\n", rtt);
          return false;
        }
        std::vector<std::string> argv{VELTRA_CLI, "--port",
                                      r->relay.Name(veltra::testing::SchemeText(scheme))};
        if (joined) argv.insert(argv.end(), {"--packet-bytes", "32"});
        r->start = Clock::now();
        r->cli = veltra::testing::Child::Start(argv);
        runs.push_back(std::move(r));
      }
  bool ok = true;
  for (auto& r : runs) {
    ok = r->cli.Wait(3000 * 1000) && r->cli.status == 0 && ok;
    // The command line's own figure: the runs end at different times, and
    // they are waited for in turn.
    const auto at = r->cli.outText.rfind("Total time ");
    if (at == std::string::npos ||
        std::sscanf(r->cli.outText.c_str() + at, "Total time %lf", &r->seconds) != 1)
      r->seconds = std::chrono::duration<double>(Clock::now() - r->start).count();
    if (r->cli.status != 0)
      std::printf("%s:// round trip %d ms%s: exit %d\n%s", veltra::testing::SchemeText(r->scheme),
                  r->roundTripMs, r->joined ? ", --packet-bytes 32" : "", r->cli.status,
                  r->cli.errText.c_str());
    r->sim.Signal(SIGTERM);
    r->sim.Wait(5000);
  }
  std::printf(
      "\nthe whole image at 19200 baud through ser2net behind a delaying relay\n"
      "(chardelay: false; all runs side by side):\n");
  std::printf(
      "| port | packets | round trip | result | Write | beyond the 0 ms Write, per packet |\n"
      "|---|---|---|---|---|---|\n");
  for (const auto& r : runs) {
    const DistanceRun* base = nullptr;
    for (const auto& b : runs)
      if (b->scheme == r->scheme && b->joined == r->joined && b->roundTripMs == 0) base = b.get();
    const int packets = r->joined ? 512 : 1024;
    std::printf("| %s:// | %d | %d ms | exit %d | %.1f s | %.0f ms |\n",
                veltra::testing::SchemeText(r->scheme), packets, r->roundTripMs, r->cli.status,
                r->seconds, base ? (r->seconds - base->seconds) * 1000.0 / packets : 0.0);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr double kBaud = 19200;
  constexpr double kGoal = 1.05;
  if (argc > 1 && std::string(argv[1]) == "--distance-only") return RunDistances() ? 0 : 1;

  // 1. The whole image at a modelled 19,200 baud, through ser2net.
  bool ok = true;
  double worst = 0;
  struct Case {
    Via via;
    bool charDelay;
    const char* what;
  };
  for (const Case& c : {Case{Via::Rfc2217, true, "rfc2217://, ser2net's defaults"},
                        Case{Via::Rfc2217, false, "rfc2217://, chardelay: false"},
                        Case{Via::Socket, false, "socket://, chardelay: false"}}) {
    const Result line = RunWrite(c.via, {"--baud", "19200"}, c.charDelay);
    const double bytes = static_cast<double>(bench::CountingPort::bytes);
    const double limit = bytes * 10.0 / kBaud + 2 * 0.250;
    std::printf("write at 19200 baud through ser2net, %s: %s\n", c.what, line.outcome.c_str());
    std::printf("  %.0f bytes on the wire, wire-time limit %.3f s, took %.3f s: %.3f x the limit\n",
                bytes, limit, line.seconds, line.seconds / limit);
    ok = ok && line.written;
    // The goal is for a server set up for it; the defaults are shown beside.
    if (!c.charDelay) worst = std::max(worst, line.seconds / limit);
  }
  std::printf("  goal: at most %.2f x (chardelay: false)\n", kGoal);

  // 2. Exchanges with a device that answers at once.
  for (Via via : {Via::Pty, Via::Rfc2217, Via::Socket}) {
    const Result instant = RunWrite(via, {}, false);
    PrintExchanges(via == Via::Pty       ? "the pseudo-terminal directly"
                   : via == Via::Rfc2217 ? "through ser2net, rfc2217://, chardelay: false"
                                         : "through ser2net, socket://, chardelay: false",
                   instant);
    ok = ok && instant.written;
  }

  // 3. Across a distance.
  ok = RunDistances() && ok;
  return ok && worst <= kGoal ? 0 : 1;
}
