// SPDX-License-Identifier: MIT
// A PIC16F87xA running our bootloader in gpsim, with its serial line on a
// pseudo-terminal or an RFC 2217 port (tools/gpsim-device.sh and the bridge
// module), for the tests and benchmarks that want a real chip on the line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace veltra::testing {

// How far a simulated chip may have fallen behind the wall clock for its run
// to count: the loader's 50 ms between an answer's two bytes, less the
// chip's longest pause between them (a self-write of 8 ms at the worst
// write times) and a little over. Later than that, a host's timeout says
// more of the machine than of the chip.
inline constexpr double kLagBoundMs = 40;

// Where each chip, as it ends, leaves how far it fell behind (see RunOnTime
// in gpsim_on_time.h); nowhere when null.
inline std::vector<double>*& ChipLags() {
  static std::vector<double>* lags = nullptr;
  return lags;
}

struct GpsimChip {
  struct Setup {
    std::string hex;            // the firmware
    std::string link = "pty";   // "pty" or "rfc2217"
    std::string pace = "fast";  // realtime, fast or free
    long supplyDelayMs = -1;    // supply on this long after the reset pulse
    long supplyAtMs = -1;       // supply on at this simulated time
    unsigned baud = 0;          // 0: the speed the host sets
    std::string processor = "p16f877a";
    std::string writeTimes = "typical";  // typical, worst or instant
    std::string probe = "portb0";
  };

  Child proc;
  std::string dir;
  std::string port;  // what to give the loader's --port

  GpsimChip() = default;
  GpsimChip(const GpsimChip&) = delete;
  GpsimChip& operator=(const GpsimChip&) = delete;
  ~GpsimChip() {
    if (proc.pid > 0 && proc.status < 0) Finish(5000);
    if (ChipLags() && !dir.empty()) ChipLags()->push_back(WorstLagMs());
    if (!dir.empty() && !getenv("VELTRA_KEEP_GPSIM")) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  // Starts gpsim and returns once the bridge has told where its line is.
  bool Start(const Setup& s) {
    char tmpl[] = "/tmp/veltra-gpsim-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    std::vector<std::string> argv{"/bin/bash",      VELTRA_GPSIM_DEVICE,
                                  "--hex",          s.hex,
                                  "--dir",          dir,
                                  "--module",       VELTRA_GPSIM_MODULE,
                                  "--pace",         s.pace,
                                  "--processor",    s.processor,
                                  "--baud",         std::to_string(s.baud),
                                  "--supply-delay", std::to_string(s.supplyDelayMs),
                                  "--supply-at",    std::to_string(s.supplyAtMs),
                                  "--write-times",  s.writeTimes,
                                  "--probe",        s.probe};
    if (s.link == "rfc2217") {
      argv.insert(argv.end(), {"--link", "rfc2217:0"});
    } else {
      argv.insert(argv.end(), {"--link", "pty:" + dir + "/tty"});
    }
    proc = Child::Start(argv);
    if (s.link == "rfc2217") {
      if (!WaitLog(" listen 127.0.0.1 ", 20000)) return false;
      std::string log = Log();
      auto at = log.find(" listen 127.0.0.1 ");
      port = "rfc2217://127.0.0.1:" + log.substr(at + 18, log.find('\n', at) - at - 18);
    } else {
      if (!WaitLog(" pty /dev/", 20000)) return false;
      port = dir + "/tty";
    }
    return true;
  }

  std::string Log() const {
    std::ifstream f(dir + "/bridge.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Waits until `needle` appears `count` times in the bridge's log.
  bool WaitLog(const std::string& needle, int ms, std::size_t count = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      std::string log = Log();
      std::size_t n = 0;
      for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
      if (n >= count) return true;
      if (proc.status >= 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // A harness command: "supply on", "supply off", "cut BYTES MS", "halt".
  void Command(const std::string& line) const {
    std::ofstream f(dir + "/ctl");
    f << line << "\n";
  }

  // Stops the run; gpsim then writes the memories out and ends.
  bool Finish(int ms) {
    if (proc.status >= 0) return proc.status == 0;
    Command("halt");
    return proc.Wait(ms) && proc.status == 0;
  }

  // Program memory after Finish: word address -> value, -1 where gpsim gave none.
  std::vector<int> Rom() const {
    std::vector<int> words(0x2000, -1);
    std::ifstream f(dir + "/rom.txt");
    std::string a, v;
    while (f >> a >> v) {
      unsigned long addr = std::stoul(a, nullptr, 16);
      if (addr < words.size()) words[addr] = static_cast<int>(std::stoul(v, nullptr, 16));
    }
    return words;
  }

  // Data EEPROM after Finish, from gpsim's Intel HEX dump: byte address -> value.
  std::map<unsigned, int> Eeprom() const {
    std::map<unsigned, int> bytes;
    std::ifstream f(dir + "/eeprom.hex");
    std::string line;
    unsigned base = 0;
    while (std::getline(f, line)) {
      if (line.size() < 11 || line[0] != ':') continue;
      auto hex = [&](std::size_t at) { return std::stoul(line.substr(at, 2), nullptr, 16); };
      unsigned n = static_cast<unsigned>(hex(1));
      unsigned addr = static_cast<unsigned>((hex(3) << 8) | hex(5));
      unsigned type = static_cast<unsigned>(hex(7));
      if (type == 4) base = static_cast<unsigned>((hex(9) << 24) | (hex(11) << 16));
      if (type != 0) continue;
      for (unsigned i = 0; i < n && 9 + 2 * i + 2 <= line.size(); ++i)
        bytes[base + addr + i] = static_cast<int>(hex(9 + 2 * i));
    }
    return bytes;
  }

  // The configuration word as gpsim showed it before and after the run.
  std::vector<std::string> Config() const {
    std::vector<std::string> lines;
    std::ifstream f(dir + "/config.txt");
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }

  // Erase/writes the chip did since the given log text last appeared:
  // flash blocks and data-EEPROM bytes.
  struct Wear {
    unsigned blocks = 0, eepromBytes = 0;
    std::vector<unsigned> blockAddresses;
  };
  Wear Writes(const std::string& after = "") const {
    Wear w;
    std::istringstream log(Log());
    for (std::string line; std::getline(log, line);) {
      if (!after.empty() && line.find(after) != std::string::npos) w = Wear{};
      if (auto at = line.find(" write block "); at != std::string::npos) {
        ++w.blocks;
        w.blockAddresses.push_back(
            static_cast<unsigned>(std::stoul(line.substr(at + 13), nullptr, 16)));
      } else if (line.find(" write eeprom ") != std::string::npos) {
        ++w.eepromBytes;
      }
    }
    return w;
  }

  // The most the simulation fell behind the wall clock since the given log
  // text last appeared, in ms (the bridge says it from 2 ms on).
  double WorstLagMs(const std::string& after = "") const {
    double worst = 0;
    std::istringstream log(Log());
    for (std::string line; std::getline(log, line);) {
      if (!after.empty() && line.find(after) != std::string::npos) worst = 0;
      if (auto at = line.find(" behind "); at != std::string::npos)
        worst = std::max(worst, std::stod(line.substr(at + 8)));
    }
    return worst;
  }

  // The longest pause between a packet's two answer bytes since the given
  // log text last appeared, in ms (the bridge logs those of 1 ms and more).
  double WorstAnswerGapMs(const std::string& after = "") const {
    double worst = 0;
    std::istringstream log(Log());
    for (std::string line; std::getline(log, line);) {
      if (!after.empty() && line.find(after) != std::string::npos) worst = 0;
      if (auto at = line.find(" answer gap "); at != std::string::npos)
        worst = std::max(worst, std::stod(line.substr(at + 12)));
    }
    return worst;
  }

  // The probed pin's edges since the given log text last appeared: cycle
  // and the level it went to.
  std::vector<std::pair<unsigned long long, bool>> ProbeLevels(
      const std::string& after = "") const {
    std::vector<std::pair<unsigned long long, bool>> edges;
    std::istringstream log(Log());
    for (std::string line; std::getline(log, line);) {
      if (!after.empty() && line.find(after) != std::string::npos) edges.clear();
      std::istringstream l(line);
      std::string sim, wall, what;
      unsigned long long cycle = 0;
      int level = 0;
      if (l >> sim >> cycle >> wall >> what >> level && what == "probe")
        edges.emplace_back(cycle, level != 0);
    }
    return edges;
  }

  // Cycle counts of the probed pin's edges since the given log text last appeared.
  std::vector<unsigned long long> ProbeEdges(const std::string& after = "") const {
    std::vector<unsigned long long> edges;
    std::istringstream log(Log());
    std::string line;
    while (std::getline(log, line)) {
      if (!after.empty() && line.find(after) != std::string::npos) edges.clear();
      std::istringstream l(line);
      std::string sim, what;
      unsigned long long cycle = 0;
      std::string wall;
      if (l >> sim >> cycle >> wall >> what && what == "probe") edges.push_back(cycle);
    }
    return edges;
  }
};

// The host end of a chip's pseudo-terminal, raw, for tests that speak the
// protocol byte by byte.
struct RawLine {
  int fd = -1;
  explicit RawLine(const std::string& path) {
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  RawLine(const RawLine&) = delete;
  RawLine& operator=(const RawLine&) = delete;
  ~RawLine() {
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fd >= 0; }
  // The speed the host sets, as a loader does (a Bxxx code).
  bool SetSpeed(speed_t code) const {
    termios t{};
    return ::tcgetattr(fd, &t) == 0 && ::cfsetispeed(&t, code) == 0 &&
           ::cfsetospeed(&t, code) == 0 && ::tcsetattr(fd, TCSANOW, &t) == 0;
  }
  void Send(const std::vector<std::uint8_t>& bytes) const {
    std::size_t at = 0;
    while (at < bytes.size()) {
      ssize_t w = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (w > 0) {
        at += static_cast<std::size_t>(w);
      } else {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
  }
  // What arrives within `ms`, ending early once `want` bytes have come.
  std::vector<std::uint8_t> Read(int ms, std::size_t want = 1) const {
    std::vector<std::uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      std::uint8_t buf[256];
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) got.insert(got.end(), buf, buf + r);
    }
    return got;
  }
  void Drain() const { Read(0, ~std::size_t{0}); }
  // A hello every 100 ms, as the loader sends them, for up to `ms`: true
  // once one is answered.
  bool Hello(int ms = 2000) const {
    for (int spent = 0; spent < ms; spent += 100) {
      Send({0xEA});
      for (std::uint8_t b : Read(100))
        if (b == 0xEB) return true;
    }
    return false;
  }
};

// The supply off for `offMs` and on again, then a hello at once or after
// `helloAfterMs`: true when the bootloader answered it.
inline bool PowerCycleAndHello(const GpsimChip& chip, const RawLine& line, int offMs,
                               int helloAfterMs) {
  chip.Command("supply off");
  std::this_thread::sleep_for(std::chrono::milliseconds(offMs));
  line.Drain();
  chip.Command("supply on");
  if (helloAfterMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(helloAfterMs));
  return line.Hello();
}

}  // namespace veltra::testing
