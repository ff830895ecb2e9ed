// SPDX-License-Identifier: MIT
// veltra-bootsim: the device bootloader, simulated at the far end of a
// pseudo-terminal, for tests and for work without hardware.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sim/adapter.h"
#include "sim/device.h"
#include "sim/hex_file.h"
#include "sim/options.h"
#include "sim/tty_speed.h"
#include "sim/uart_clock.h"
#include "veltra_version.h"

namespace veltra::sim {
namespace {

constexpr const char* kName = "veltra-bootsim";

enum ExitStatus { kExitOk = 0, kExitDiffers = 1, kExitUsage = 2, kExitNoEnd = 3 };

Time Now() { return std::chrono::steady_clock::now().time_since_epoch(); }

void Fail(const std::string& text) { std::fprintf(stderr, "%s: %s\n", kName, text.c_str()); }

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The master end, plus a slave descriptor of our own: with no slave open at
// all the master reads EIO, and the loader opens and closes its side at will.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;

  // `baud`: the speed the line has until the host sets one (0: as it is).
  bool Open(std::string& error, unsigned baud = 0) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) return error = Errno("posix_openpt"), false;
    if (grantpt(master) != 0) return error = Errno("grantpt"), false;
    if (unlockpt(master) != 0) return error = Errno("unlockpt"), false;
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) return error = Errno("ptsname"), false;
    path = name;
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return error = Errno(name), false;
    termios settings{};
    if (tcgetattr(slave, &settings) != 0) return error = Errno("tcgetattr"), false;
    cfmakeraw(&settings);
    if (tcsetattr(slave, TCSANOW, &settings) != 0) return error = Errno("tcsetattr"), false;
    if (baud != 0 && !SetTtySpeed(slave, baud)) return error = Errno("set the speed"), false;
    return true;
  }

  void Close() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
    master = slave = -1;
  }
};

bool MakeLink(const std::string& link, const std::string& target, std::string& error) {
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      error = link + " exists and is not a symbolic link: not replaced";
      return false;
    }
    if (unlink(link.c_str()) != 0) return error = Errno(link.c_str()), false;
  }
  if (symlink(target.c_str(), link.c_str()) != 0) return error = Errno(link.c_str()), false;
  return true;
}

void RemoveLink(const std::string& link, const std::string& target) {
  // Only our own link: someone may have put theirs there meanwhile.
  char buf[256];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return;
  if (std::string(buf, static_cast<std::size_t>(n)) == target) unlink(link.c_str());
}

timespec Span(Time span) {
  const auto ns = std::max<std::int64_t>(span.count(), 0);
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

enum class Outcome { Running, Stopped, HungUp, TimedOut, Signalled, LineLost };

const char* Describe(Outcome outcome) {
  switch (outcome) {
    case Outcome::Stopped: return "all end commands answered";
    case Outcome::HungUp: return "hung up";
    case Outcome::TimedOut: return "timed out waiting for the end command";
    case Outcome::Signalled: return "signal";
    case Outcome::LineLost: return "the pty failed";
    case Outcome::Running: break;
  }
  return "running";
}

int Run(const Options& options) {
  HexBytes expected;
  std::string error;
  if (!options.compare.empty() && !ReadHexFile(options.compare, expected, error)) {
    Fail(error);
    return kExitUsage;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    Fail(Errno("signalfd"));
    return kExitNoEnd;
  }

  Pty pty;
  if (!pty.Open(error, options.device.baud)) {
    Fail(error);
    return kExitNoEnd;
  }
  if (!options.link.empty() && !MakeLink(options.link, pty.path, error)) {
    Fail(error);
    pty.Close();
    return kExitUsage;
  }
  std::printf("PORT %s\n", pty.path.c_str());
  std::fflush(stdout);

  const Time start = Now();
  Device::Log log;
  if (options.log) {
    log = [](Time at, const std::string& text) {
      std::fprintf(stderr, "[%10.3f ms] %s\n",
                   std::chrono::duration<double, std::milli>(at).count(), text.c_str());
    };
  }
  Device device(options.device, start, log);

  const Time timeout = std::chrono::seconds(options.timeout_s);
  Time deadline = start + timeout;
  std::multimap<Time, Action> schedule;  // equal times keep their order
  std::vector<std::uint8_t> outgoing;    // due, not yet taken by the pty
  AdapterHold adapter(std::chrono::milliseconds(options.latency_ms), kAdapterPacket,
                      options.event_char, options.latency_ticks);
  unsigned long bytes_sent = 0;
  // A host set to another speed than the device's own: the two UARTs
  // garble what crosses between them.
  unsigned long framing_device = 0, framing_host = 0;
  unsigned said_speed = 0;
  auto host_speed = [&] {
    const unsigned own = options.device.baud;
    const unsigned host = own != 0 ? TtySpeed(pty.slave) : 0;
    const unsigned mismatch = host != 0 && host != own ? host : 0;
    if (mismatch != said_speed && options.log) {
      if (mismatch)
        std::fprintf(stderr,
                     "%s: the host is at %u baud, the device at %u: what crosses is garbled\n",
                     kName, host, own);
      else
        std::fprintf(stderr, "%s: the host is at the device's %u baud again\n", kName, own);
    }
    said_speed = mismatch;
    return mismatch;
  };
  Outcome outcome = Outcome::Running;
  std::vector<Action> actions;
  bool gone = false;  // the port went away (--reappear-ms)
  Time back_at{};

  while (outcome == Outcome::Running) {
    Time now = Now();
    if (gone && now >= back_at) {
      if (!pty.Open(error, options.device.baud) ||
          (!options.link.empty() && !MakeLink(options.link, pty.path, error))) {
        Fail(error);
        outcome = Outcome::LineLost;
        break;
      }
      gone = false;
      if (options.log) std::fprintf(stderr, "%s: back on %s\n", kName, pty.path.c_str());
    }
    while (!schedule.empty() && schedule.begin()->first <= now && outcome == Outcome::Running) {
      Action action = std::move(schedule.begin()->second);
      schedule.erase(schedule.begin());
      switch (action.kind) {
        case Action::Kind::Send:
          if (const unsigned host = host_speed())
            action.bytes = Misclocked(action.bytes, options.device.baud, host, true, framing_host);
          adapter.Add(action.bytes, action.at);
          break;
        case Action::Kind::Hangup: outcome = Outcome::HungUp; break;
        case Action::Kind::Stop: outcome = Outcome::Stopped; break;
        case Action::Kind::Vanish:
          if (options.log) std::fprintf(stderr, "%s: the port goes away\n", kName);
          pty.Close();
          if (!options.link.empty()) RemoveLink(options.link, pty.path);
          gone = true;
          back_at = now + std::chrono::milliseconds(options.device.reappear_ms);
          outgoing.clear();
          break;
      }
    }
    if (gone) {
      // Nothing crosses a line that is not there.
      if (now >= deadline) {
        outcome = Outcome::TimedOut;
        break;
      }
      const timespec wait = Span(std::min(back_at, deadline) - now);
      pollfd fd{signal_fd, POLLIN, 0};
      if (ppoll(&fd, 1, &wait, nullptr) > 0) outcome = Outcome::Signalled;
      continue;
    }
    if (outcome == Outcome::HungUp) break;
    adapter.Release(now, outgoing);
    while (!outgoing.empty()) {
      ssize_t n = write(pty.master, outgoing.data(), outgoing.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;  // full: wait for room
      if (n <= 0) {
        Fail(Errno("write"));
        outcome = Outcome::LineLost;
        break;
      }
      bytes_sent += static_cast<unsigned long>(n);
      outgoing.erase(outgoing.begin(), outgoing.begin() + n);
    }
    if (outcome != Outcome::Running) break;
    if (now >= deadline) {
      outcome = Outcome::TimedOut;
      break;
    }

    Time wake = deadline;
    if (!schedule.empty()) wake = std::min(wake, schedule.begin()->first);
    wake = std::min(wake, adapter.Due());
    const timespec wait = Span(wake - now);
    pollfd fds[2] = {{pty.master, static_cast<short>(POLLIN | (outgoing.empty() ? 0 : POLLOUT)), 0},
                     {signal_fd, POLLIN, 0}};
    if (ppoll(fds, 2, &wait, nullptr) < 0) {
      if (errno == EINTR) continue;
      Fail(Errno("ppoll"));
      outcome = Outcome::LineLost;
      break;
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signal_fd, &info, sizeof info) > 0 && options.log) {
        std::fprintf(stderr, "%s: signal %u\n", kName, info.ssi_signo);
      }
      outcome = Outcome::Signalled;
      break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      std::uint8_t buf[4096];
      ssize_t n = read(pty.master, buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        Fail(n < 0 ? Errno("read") : std::string("end of file on the pty"));
        outcome = Outcome::LineLost;
        break;
      }
      const Time arrived = Now();
      actions.clear();
      std::vector<std::uint8_t> heard(buf, buf + n);
      if (const unsigned host = host_speed())
        heard = Misclocked(heard, host, options.device.baud, false, framing_device);
      for (const std::uint8_t byte : heard) {
        const unsigned ends = device.stats().ends;
        device.Receive(byte, arrived, actions);
        if (device.stats().ends == ends) continue;
        deadline = arrived + timeout;
        if (!options.dump_each.empty()) {
          const std::string path = options.dump_each + std::to_string(device.stats().ends) + ".hex";
          std::ofstream out(path, std::ios::binary | std::ios::trunc);
          out << FormatHex(device.memory());
          out.close();
          if (!out) Fail("cannot write " + path);
          device.EraseMemory();
        }
      }
      for (Action& action : actions) schedule.emplace(action.at, std::move(action));
    }
  }

  if (!gone) {
    pty.Close();
    if (!options.link.empty()) RemoveLink(options.link, pty.path);
  }
  close(signal_fd);
  device.Close();

  const Stats& stats = device.stats();
  const Memory& memory = device.memory();
  std::size_t program_words = 0, config_words = 0, eeprom_words = 0;
  for (std::uint16_t w : memory.program) program_words += w != kErasedWord;
  for (auto [address, value] : memory.upper) {
    (address < kEepromStart ? config_words : eeprom_words) += 1;
  }
  std::string faults;
  for (const std::string& fault : stats.faults_applied) {
    faults += (faults.empty() ? "" : ", ") + fault;
  }
  const bool ends_came = stats.ends >= options.device.writes;
  std::fprintf(stderr,
               "%s: stopped: %s\n"
               "%s: data packets %u (good %u, bad sum %u, malformed %u, dropped %u)\n"
               "%s: bytes received %lu, sent %lu, stray %lu, ignored while off %lu\n"
               "%s: hellos answered %u, ignored %u\n"
               "%s: faults applied: %s\n"
               "%s: end command: %s (%u of %u)\n"
               "%s: memory: %zu program words not erased, %zu configuration words, "
               "%zu EEPROM words\n"
               "%s: erase/writes: %lu flash blocks, %lu EEPROM bytes (%s, %u us each)\n"
               "%s: framing errors at the wrong speed: %lu heard by the device, %lu by the host\n",
               kName, Describe(outcome), kName, stats.packets, stats.packets_good,
               stats.packets_bad_sum, stats.packets_malformed, stats.packets_dropped, kName,
               stats.bytes_received, bytes_sent, stats.stray_bytes, stats.bytes_ignored_off, kName,
               stats.hellos_answered, stats.hellos_ignored, kName,
               faults.empty() ? "none" : faults.c_str(), kName, ends_came ? "yes" : "no",
               stats.ends, options.device.writes, kName, program_words, config_words, eeprom_words,
               kName, stats.blocks_written, stats.eeprom_bytes_written,
               WriteTimesName(options.device.write_times),
               WriteMicroseconds(options.device.write_times), kName, framing_device, framing_host);

  bool dumpFailed = false;
  if (!options.dump.empty()) {
    std::ofstream out(options.dump, std::ios::binary | std::ios::trunc);
    out << FormatHex(memory);
    out.close();
    if (!out) {
      Fail("cannot write " + options.dump);
      dumpFailed = true;  // whoever asked for it would read a stale or missing file
    }
  }

  bool differs = false;
  if (!options.compare.empty()) {
    Comparison comparison = Compare(memory, expected, options.compare_eeprom);
    differs = comparison.differences > 0;
    if (differs) {
      std::fprintf(stderr, "%s: compare %s: %zu differing words\n", kName, options.compare.c_str(),
                   comparison.differences);
      for (const std::string& line : comparison.first) {
        std::fprintf(stderr, "%s:   %s\n", kName, line.c_str());
      }
    } else {
      std::fprintf(stderr, "%s: compare %s: memory matches\n", kName, options.compare.c_str());
    }
  }
  if (!ends_came) return kExitNoEnd;
  if (dumpFailed) return kExitUsage;
  return differs ? kExitDiffers : kExitOk;
}

}  // namespace
}  // namespace veltra::sim

int main(int argc, char** argv) {
  using namespace veltra::sim;
  Options options;
  std::string error;
  if (!ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    Fail(error);
    std::fprintf(stderr, "Try '%s --help'.\n", kName);
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(Usage().c_str(), stdout);
    return kExitOk;
  }
  if (options.version) {
    std::printf("%s %s\n", kName, veltra::kVersion);
    return kExitOk;
  }
  return Run(options);
}
