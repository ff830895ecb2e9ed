// SPDX-License-Identifier: MIT
// What one data exchange costs the host when the device answers at once,
// the simulator on a pseudo-terminal with no modelled line: a bare host
// (tcflush, write, poll, read: the least a termios host can do, the floor
// for any other host on this machine), the termios backend in the shape of
// today's exchange (a purge of both ways, write, read the answer, purge)
// and in the shape that reads what has come instead of clearing it (an
// immediate read, a purge of the output, write, read the answer, an
// immediate read), the latter also through the job's recorder with and
// without a trace, and the engine's own Write.
//   build/default/bench/veltra-exchange-bench [EXCHANGES [BOOTSIM]]
//   build/default/bench/veltra-exchange-bench --only NAME [EXCHANGES [BOOTSIM]]
// The second form runs one of them (bare, purging, reading, recorded, traced,
// engine, or operations: what each backend call costs alone), for strace -c
// -f or valgrind.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/marking_window.h"
#include "engine/downloader.h"
#include "engine/packet.h"
#include "job/recording.h"
#include "platform/clock.h"
#include "resources/embedded.h"
#include "serial/posix_port.h"
#include "tests/support/process.h"

namespace {

using namespace veltra;
using veltra::testing::Child;

constexpr std::uint32_t kMaxDword = 0xFFFFFFFF;
constexpr CommTimeouts kAnswer{50, 100, 1000, 20, 1000};
constexpr CommTimeouts kLook{kMaxDword, 0, 0, 20, 1000};

std::vector<Packet> ImagePackets() {
  EmbeddedResources resources;
  TStringList lines;
  std::string error;
  LoadImageResource(resources, kImageResourceName, lines, error);
  std::vector<Packet> packets;
  for (const std::string& line : lines) {
    RecordFault fault{};
    if (line.size() >= kRecordHeaderChars && line.compare(7, 2, "00") == 0 &&
        RecordWordAddress(line) < kConfigStart && CheckDataRecord(line, fault))
      packets.push_back(BuildDataPacket(line));
  }
  return packets;
}

struct Figures {
  bool ok = true;
  std::vector<double> micros;
  double cpuMicros = -1;  // this host's own CPU an exchange; wall times swing with the load
};

double ThreadCpuMicros() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// `exchange` sends packet i and takes its answer; false when it was wrong.
Figures Time(std::size_t count, const std::vector<Packet>& packets,
             const std::function<bool(const Packet&)>& exchange) {
  Figures f;
  f.micros.reserve(count);
  const double cpu0 = ThreadCpuMicros();
  for (std::size_t i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    if (!exchange(packets[i % packets.size()])) f.ok = false;
    f.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  f.cpuMicros = (ThreadCpuMicros() - cpu0) / static_cast<double>(count);
  return f;
}

bool GoodAnswer(const std::uint8_t* a, std::uint32_t got) {
  return got == 2 && a[0] == kAnsData0 && a[1] == kAnsData1;
}

Figures BareHost(const std::string& port, std::size_t count, const std::vector<Packet>& packets) {
  const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {false, {}};
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetspeed(&t, B19200);
  tcsetattr(fd, TCSANOW, &t);
  Figures f = Time(count, packets, [fd](const Packet& p) {
    tcflush(fd, TCIFLUSH);
    if (write(fd, p.bytes.data(), p.size) != static_cast<ssize_t>(p.size)) return false;
    std::uint8_t answer[2];
    std::uint32_t got = 0;
    while (got < 2) {
      pollfd w{fd, POLLIN, 0};
      if (poll(&w, 1, 1000) <= 0) return false;
      const ssize_t n = read(fd, answer + got, 2 - got);
      if (n > 0) got += static_cast<std::uint32_t>(n);
    }
    return GoodAnswer(answer, got);
  });
  close(fd);
  return f;
}

std::unique_ptr<SerialPort> Open(PortOpener& opener, const std::string& port) {
  auto p = opener.Open(port);
  if (!p) return nullptr;
  Dcb dcb{};
  p->GetCommState(dcb);
  dcb.BaudRate = 19200;
  dcb.ByteSize = 8;
  dcb.Parity = 0;
  dcb.StopBits = 0;
  p->SetCommState(dcb);
  p->SetCommTimeouts(kAnswer);
  return p;
}

// Today's exchange: both ways purged before and after.
bool PurgingExchange(SerialPort& port, const Packet& p) {
  std::uint32_t written = 0, got = 0;
  std::uint8_t answer[2];
  port.PurgeComm(kPurgeAll);
  port.WriteFile(p.bytes.data(), static_cast<std::uint32_t>(p.size), written);
  port.ReadFile(answer, 2, got);
  port.PurgeComm(kPurgeAll);
  return GoodAnswer(answer, got);
}

// What has come is read, never cleared: a look before, the output purged,
// the answer, a look after.
bool Look(SerialPort& port) {
  std::uint8_t seen[64];
  std::uint32_t got = 0;
  port.SetCommTimeouts(kLook);
  port.ReadFile(seen, sizeof seen, got);
  port.SetCommTimeouts(kAnswer);
  return got == 0;
}

bool ReadingExchange(SerialPort& port, const Packet& p) {
  std::uint32_t written = 0, got = 0;
  std::uint8_t answer[2];
  bool quiet = Look(port);
  port.PurgeComm(kPurgeTxAbort | kPurgeTxClear);
  port.WriteFile(p.bytes.data(), static_cast<std::uint32_t>(p.size), written);
  port.ReadFile(answer, 2, got);
  quiet = Look(port) && quiet;
  return GoodAnswer(answer, got) && quiet;
}

Figures ThroughPort(PortOpener& opener, const std::string& port, std::size_t count,
                    const std::vector<Packet>& packets,
                    bool (*exchange)(SerialPort&, const Packet&)) {
  auto p = Open(opener, port);
  if (!p) return {false, {}};
  SerialPort& serial = *p;
  return Time(count, packets, [&](const Packet& packet) { return exchange(serial, packet); });
}

Figures EngineWrite(const std::string& port) {
  EmbeddedResources resources;
  TStringList lines;
  std::string error;
  LoadImageResource(resources, kImageResourceName, lines, error);
  bench::MarkingWindow window;
  PosixPortOpener opener;
  Downloader engine(window, opener);
  window.engine = &engine;
  engine.Setup.PortName = port;
  const double cpu0 = ThreadCpuMicros();
  engine.Programing(lines);
  const double cpu = ThreadCpuMicros() - cpu0;
  Figures f;
  f.ok = engine.LastResult().outcome == WriteOutcome::Written;
  for (std::size_t i = 1; i < window.marks.size(); ++i)
    f.micros.push_back(
        std::chrono::duration<double, std::micro>(window.marks[i] - window.marks[i - 1]).count());
  // The whole Write's CPU, less nothing: the reset pulse and the waits
  // sleep, so nearly all of it is the exchanges'.
  if (!f.micros.empty()) f.cpuMicros = cpu / static_cast<double>(f.micros.size() + 1);
  engine.Port().CloseCom();
  return f;
}

// What each of the backend's operations in an exchange costs on its own, on
// a pseudo-terminal with nothing to read: nanoseconds a call.
void PrintOperationCosts() {
  int master = -1, slave = -1;
  char name[128] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
  PosixPortOpener opener;
  auto port = Open(opener, name);
  if (!port) {
    close(master);
    close(slave);
    return;
  }
  constexpr int kCalls = 20000;
  auto each = [&](const char* what, const std::function<void()>& call) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) call();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kCalls;
    std::printf("  %-52s %7.0f ns a call\n", what, ns);
  };
  std::printf("the backend's operations, nothing to read:\n");
  std::uint8_t buf[64];
  std::uint32_t got = 0;
  each("SetCommTimeouts", [&] { port->SetCommTimeouts(kLook); });
  port->SetCommTimeouts(kLook);
  each("ReadFile, immediate (MAXDWORD/0/0)", [&] { port->ReadFile(buf, sizeof buf, got); });
  each("a look: SetCommTimeouts, ReadFile, SetCommTimeouts", [&] {
    port->SetCommTimeouts(kLook);
    port->ReadFile(buf, sizeof buf, got);
    port->SetCommTimeouts(kAnswer);
  });
  each("PurgeComm, output only (TCOFLUSH)",
       [&] { port->PurgeComm(kPurgeTxAbort | kPurgeTxClear); });
  each("PurgeComm, both ways (TCIOFLUSH)", [&] { port->PurgeComm(kPurgeAll); });
  const int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  each("for scale: read() answering EAGAIN", [&] {
    if (read(fd, buf, sizeof buf) < 0) {
    }
  });
  each("for scale: poll() with no wait", [&] {
    pollfd w{fd, POLLIN, 0};
    poll(&w, 1, 0);
  });
  std::fflush(stdout);
  close(fd);
  port.reset();
  close(slave);
  close(master);
}

void Print(const char* what, Figures f) {
  std::vector<double>& us = f.micros;
  if (us.empty()) {
    std::printf("%-52s no figures%s\n", what, f.ok ? "" : " (failed)");
    return;
  }
  std::sort(us.begin(), us.end());
  std::printf("%-52s %5zu exchanges: median %6.1f us, 99th percentile %7.1f us", what, us.size(),
              us[us.size() / 2], us[us.size() * 99 / 100]);
  if (f.cpuMicros >= 0) std::printf(", host CPU %5.1f us each", f.cpuMicros);
  std::printf("%s\n", f.ok ? "" : "  (wrong answers)");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  int arg = 1;
  if (argc > 2 && std::string(argv[1]) == "--only") {
    only = argv[2];
    arg = 3;
  }
  const std::size_t count = argc > arg ? std::stoul(argv[arg]) : 2000;
  const std::string sim = argc > arg + 1 ? argv[arg + 1] : VELTRA_BOOTSIM;
  const std::vector<Packet> packets = ImagePackets();
  if (packets.empty()) {
    std::fprintf(stderr, "no data records in the built-in image\n");
    return 1;
  }

  if (only.empty() || only == "operations") PrintOperationCosts();
  bool allOk = true;
  auto run = [&](const char* name, const char* what,
                 const std::function<Figures(const std::string&)>& f) {
    if (!only.empty() && only != name) return;
    Child device;
    // Many Writes' worth of packets, and no end command: it must not give up.
    const std::string port = veltra::testing::StartSimulator(device, {sim, "--timeout-s", "600"});
    if (port.empty()) {
      std::fprintf(stderr, "the simulator did not start: %s\n", device.errText.c_str());
      allOk = false;
      return;
    }
    const Figures figures = f(port);
    Print(what, figures);
    allOk = allOk && figures.ok && !figures.micros.empty();
    device.Signal(SIGTERM);
    device.Wait(5000);
  };

  run("bare", "bare host (tcflush, write, poll, read)",
      [&](const std::string& port) { return BareHost(port, count, packets); });
  run("purging", "termios backend, purge / write / read / purge", [&](const std::string& port) {
    PosixPortOpener opener;
    return ThroughPort(opener, port, count, packets, PurgingExchange);
  });
  run("reading", "termios backend, look / tx purge / write / read / look",
      [&](const std::string& port) {
        PosixPortOpener opener;
        return ThroughPort(opener, port, count, packets, ReadingExchange);
      });
  run("recorded", "the same through the recorder, no trace", [&](const std::string& port) {
    PosixPortOpener inner;
    ExchangeRecorder recorder(port, 19200, nullptr);
    RecordingOpener opener(inner, recorder);
    return ThroughPort(opener, port, count, packets, ReadingExchange);
  });
  run("traced", "the same through the recorder, with a trace", [&](const std::string& port) {
    char folderTemplate[] = "veltra-exchange-bench-XXXXXX";
    const char* folder = mkdtemp(folderTemplate);
    if (!folder) return Figures{false, {}};
    const std::string path = std::string(folder) + "/exchanges.trace";
    Figures f{false, {}};
    {
      auto trace = TraceFile::Open(path, Clock::now());
      if (trace) {
        PosixPortOpener inner;
        ExchangeRecorder recorder(port, 19200, trace.get());
        RecordingOpener opener(inner, recorder);
        f = ThroughPort(opener, port, count, packets, ReadingExchange);
      }
    }
    std::remove(path.c_str());
    rmdir(folder);
    return f;
  });
  run("engine", "the engine's Write of the built-in image",
      [&](const std::string& port) { return EngineWrite(port); });
  return allOk ? 0 : 1;
}
