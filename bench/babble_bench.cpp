// SPDX-License-Identifier: MIT
// What a babbling device costs the command line while it waits for the
// power-on: the share of one core that veltra-loader-cli uses during the
// hello wait, and how many hellos it sends a second (about ten, whatever
// the line does). Goal: under 5 % of a core for every babbler.
//   build/default/bench/veltra-babble-bench [SECONDS [CLI [BOOTSIM]]]
//   build/default/bench/veltra-babble-bench --babbler RATE
// The second form only babbles, RATE bytes a second, until killed, and
// prints its port, for strace or valgrind run on the command line by hand.
// The babblers: the simulator's --babble (a 00 for every hello), and a
// pseudo-terminal that sends 00 without a pause, a byte at a time at
// 19,200 and at 115,200 baud's pace. Each is measured with the lines view
// (a pipe), the live board (a terminal), --json and --trace.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace {

using veltra::testing::Child;
using Steady = std::chrono::steady_clock;

// The CPU time a process has used so far, from the kernel's record of it.
double CpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(paren + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A device that sends 00 over and over, `rate` bytes a second, one byte at
// a time, and counts the hellos it is sent.
class PtyBabbler {
 public:
  explicit PtyBabbler(double rate) : rate_(rate) {
    if (openpty(&master_, &slave_, name_, nullptr, nullptr) != 0) return;
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    fcntl(master_, F_SETFL, O_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
  }
  ~PtyBabbler() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  std::string Port() const { return master_ >= 0 ? name_ : ""; }
  long Hellos() const { return hellos_; }

 private:
  void Run() {
    const auto period = std::chrono::duration_cast<Steady::duration>(
        std::chrono::duration<double>(1.0 / rate_));
    auto next = Steady::now();
    const std::uint8_t zero = 0;
    while (!stop_) {
      next += period;
      std::this_thread::sleep_until(next);
      // A full buffer (nobody reading) drops the byte, as a UART would.
      if (write(master_, &zero, 1) < 0) {
      }
      std::uint8_t in[256];
      for (ssize_t n; (n = read(master_, in, sizeof in)) > 0;)
        for (ssize_t i = 0; i < n; ++i) hellos_ += in[i] == 0xEA;
    }
  }

  double rate_;
  int master_ = -1, slave_ = -1;
  char name_[128] = {};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> hellos_{0};
};

// A terminal for the command line's standard output, so that it draws its
// live board; what it draws is read and dropped.
class BoardTerminal {
 public:
  BoardTerminal() {
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) return;
    thread_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && read(master_, buf, sizeof buf) <= 0) break;
      }
    });
  }
  ~BoardTerminal() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  int Slave() const { return slave_; }

 private:
  int master_ = -1, slave_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

enum class View { Lines, Board, Json, Trace };

const char* ViewName(View v) {
  switch (v) {
    case View::Lines: return "lines";
    case View::Board: return "board";
    case View::Json: return "--json";
    case View::Trace: return "--trace";
  }
  return "";
}

struct Share {
  bool ok = false;
  double cpu = 0, wall = 0;
  long hellos = -1;  // sent over the wall time, where the device counts them
};

// Runs the command line against `port` and measures it over `seconds` of
// its hello wait, from a second in (the open and the reset pulse left out).
Share Measure(const std::string& cli, const std::string& port, View view, double seconds,
              const std::string& folder, const std::function<long()>& hellos = {}) {
  std::vector<std::string> argv{cli};
  if (view == View::Json) argv.push_back("--json");
  if (view == View::Trace) {
    argv.push_back("--trace");
    argv.push_back(folder + "/babble.trace");
  }
  argv.push_back(port);
  BoardTerminal board;
  const int slave = board.Slave();
  Child child = view == View::Board ? Child::Start(argv,
                                                   [slave] {
                                                     if (slave < 0 || dup2(slave, 1) < 0)
                                                       return false;
                                                     return true;
                                                   })
                                    : Child::Start(argv);
  Share s;
  if (child.pid <= 0) return s;
  // The board goes to the terminal, not to the pipe read here.
  if (view != View::Board) child.ReadUntil("Please! Turn device power ON", 5000);
  child.ReadUntil("", 1000);
  const long hellos0 = hellos ? hellos() : 0;
  const double cpu0 = CpuSecondsOf(child.pid);
  const auto t0 = Steady::now();
  child.ReadUntil("", static_cast<int>(seconds * 1000));
  const double cpu1 = CpuSecondsOf(child.pid);
  const auto t1 = Steady::now();
  if (hellos) s.hellos = hellos() - hellos0;
  child.Signal(SIGTERM);
  child.Wait(5000);
  s.ok = cpu0 >= 0 && cpu1 >= 0;
  s.cpu = cpu1 - cpu0;
  s.wall = std::chrono::duration<double>(t1 - t0).count();
  if (!s.ok) std::fprintf(stderr, "%s%s", child.outText.c_str(), child.errText.c_str());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--babbler") {
    PtyBabbler babbler(std::stod(argv[2]));
    if (babbler.Port().empty()) return 1;
    std::printf("PORT %s\n", babbler.Port().c_str());
    std::fflush(stdout);
    pause();
    return 0;
  }
  const double seconds = argc > 1 ? std::stod(argv[1]) : 4.0;
  const std::string cli = argc > 2 ? argv[2] : VELTRA_CLI;
  const std::string sim = argc > 3 ? argv[3] : VELTRA_BOOTSIM;
  char folderTemplate[] = "veltra-babble-bench-XXXXXX";
  const char* folder = mkdtemp(folderTemplate);
  if (!folder) {
    std::perror("mkdtemp");
    return 1;
  }

  bool allUnder = true;
  const View views[] = {View::Lines, View::Board, View::Json, View::Trace};
  auto report = [&](View view, const Share& s) {
    const double share = s.wall > 0 ? 100.0 * s.cpu / s.wall : 0;
    std::printf("  %-8s %.3f s of CPU over %.3f s: %5.2f %% of one core", ViewName(view), s.cpu,
                s.wall, share);
    if (s.hellos >= 0 && s.wall > 0)
      std::printf(", %.1f hellos a second", static_cast<double>(s.hellos) / s.wall);
    std::printf("\n");
    std::fflush(stdout);
    allUnder = allUnder && s.ok && share < 5.0;
  };

  std::printf("the simulator's --babble (a 00 for every hello):\n");
  for (View view : views) {
    Child device;
    const std::string port = veltra::testing::StartSimulator(device, {sim, "--babble"});
    if (port.empty()) {
      std::fprintf(stderr, "the simulator did not start: %s\n", device.errText.c_str());
      return 1;
    }
    report(view, Measure(cli, port, view, seconds, folder));
    device.Signal(SIGTERM);
    device.Wait(5000);
  }

  for (const double rate : {1920.0, 11520.0}) {
    std::printf("00 without a pause, %.0f bytes a second:\n", rate);
    for (View view : views) {
      PtyBabbler babbler(rate);
      if (babbler.Port().empty()) {
        std::perror("openpty");
        return 1;
      }
      report(view, Measure(cli, babbler.Port(), view, seconds, folder,
                           [&babbler] { return babbler.Hellos(); }));
    }
  }

  std::remove((std::string(folder) + "/babble.trace").c_str());
  rmdir(folder);
  std::printf(allUnder ? "every share under 5 %%\n" : "a share reached 5 %% or more\n");
  return allUnder ? 0 : 1;
}
