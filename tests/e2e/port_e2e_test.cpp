// SPDX-License-Identifier: MIT
// The command line against ports that will not do, and against a port it
// must leave as it found it: each cause of a failed open gets its line, the
// check of a port sends nothing, the user's terminal is never touched.
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/cli_paths.h"
#include "tests/support/process.h"
#include "tests/support/test_dir.h"

namespace veltra::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kExitOpenFailed = 3;

// Starts the simulator; its port path, or "" if it did not come up.
std::string StartSim(Child& sim, std::vector<std::string> args) {
  args.insert(args.begin(), kSim);
  return StartSimulator(sim, args);
}

// The number after "bytes received " in the simulator's closing report.
long BytesReceived(Child& sim) {
  sim.Signal(SIGTERM);
  sim.Wait(5000);
  const auto at = sim.errText.find("bytes received ");
  if (at == std::string::npos) return -1;
  return std::stol(sim.errText.substr(at + 15));
}

Child RunCli(const std::vector<std::string>& args, const std::function<bool()>& inChild = {}) {
  std::vector<std::string> argv{kCli};
  argv.insert(argv.end(), args.begin(), args.end());
  Child cli = Child::Start(argv, inChild);
  cli.Wait(20000);
  return cli;
}

struct TempDir {
  TestDir own;
  fs::path path{own.Path()};
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(OpenFailureLine, NamesTheCauseAndLeavesWhatIsNoPortAlone) {
  TempDir dir;
  const fs::path file = dir.path / "firmware.hex";
  const std::string content = ":0400000001020304F2\r\n:00000001FF\r\n";
  { std::ofstream(file, std::ios::binary) << content; }
  const auto mtime = fs::last_write_time(file);

  const struct {
    std::string port;
    std::string line;  // expected on standard error, after the box
  } cases[] = {
      {(dir.path / "ttyUSB9").string(), ": no such port: "},
      {file.string(), ": not a serial port: a regular file, left as it was"},
      {dir.path.string(), ": not a serial port: a directory"},
      {"/dev/null", ": not a serial port: a device that is no terminal"},
      {"/dev/ptmx", ": not a serial port: the pseudo-terminal multiplexer, not a line to a device"},
  };
  for (const auto& c : cases) {
    // A Write and the check of the port refuse it alike.
    for (const char* option : {"--port", "--check-port"}) {
      Child cli = RunCli({option, c.port});
      SCOPED_TRACE(std::string(option) + " " + c.port + "\n" + cli.errText);
      EXPECT_EQ(cli.status, kExitOpenFailed);
      EXPECT_NE(cli.errText.find("Open port error !\nveltra-loader-cli: " + c.port + c.line),
                std::string::npos);
      EXPECT_EQ(cli.outText.find("Reset"), std::string::npos) << "went on past the open";
      EXPECT_EQ(cli.outText.find("usable"), std::string::npos);
    }
  }
  EXPECT_FALSE(fs::exists(dir.path / "ttyUSB9"));
  EXPECT_EQ(Slurp(file), content);
  EXPECT_EQ(fs::last_write_time(file), mtime);
}

TEST(OpenFailureLine, NamesTheLoaderThatHoldsThePort) {
  Child sim;
  const std::string port = StartSim(sim, {"--never-hello", "--timeout-s", "30"});
  ASSERT_FALSE(port.empty()) << sim.errText;
  Child holder = Child::Start({kCli, "--port", port});
  ASSERT_TRUE(holder.ReadUntil("Please! Turn device power ON", 5000)) << holder.errText;

  Child second = RunCli({"--port", port});
  EXPECT_EQ(second.status, kExitOpenFailed);
  EXPECT_NE(second.errText.find(port + ": busy: held by process " + std::to_string(holder.pid) +
                                " (veltra-loader-cli)"),
            std::string::npos)
      << second.errText;
  holder.Signal(SIGINT);
  EXPECT_TRUE(holder.Wait(5000));
}

// A port that a program of the same user holds in exclusive mode, with a
// second reader beside it: the busy cause names the holders, and no note
// before it calls one of them a reader the Write can live with.
TEST(OpenFailureLine, HoldersOfABusyPortAreSaidOnce) {
  // Root opens a port in exclusive mode all the same: every side is nobody.
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot drop to nobody";
  Child sim;
  const std::string port = StartSim(sim, {"--timeout-s", "30"});
  ASSERT_FALSE(port.empty()) << sim.errText;
  ASSERT_EQ(chmod(port.c_str(), 0666), 0);
  const auto nobody = [] {
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
  };
  // Each keeps its descriptor across the exec of sleep.
  const auto holding = [&](bool exclusive) {
    return Child::Start({"/bin/sleep", "30"}, [&, exclusive] {
      if (!nobody()) return false;
      const int fd = open(port.c_str(), O_RDWR | O_NOCTTY);
      return fd >= 0 && (!exclusive || ioctl(fd, TIOCEXCL) == 0);
    });
  };
  // The reader first: once the owner has taken the port, it could not open.
  Child reader = holding(false);
  usleep(300000);
  Child owner = holding(true);
  usleep(300000);
  Child cli = RunCli({"--port", port}, nobody);
  SCOPED_TRACE(cli.errText);
  EXPECT_EQ(cli.status, kExitOpenFailed);
  EXPECT_NE(cli.errText.find("Open port error !\nveltra-loader-cli: " + port + ": busy: held by "),
            std::string::npos);
  EXPECT_EQ(cli.errText.find("also open in"), std::string::npos);
  for (const Child* c : {&reader, &owner}) {
    const std::string named = "process " + std::to_string(c->pid) + " (sleep)";
    const auto first = cli.errText.find(named);
    EXPECT_NE(first, std::string::npos) << named;
    EXPECT_EQ(cli.errText.find(named, first + 1), std::string::npos) << named;
  }
  for (Child* c : {&reader, &owner}) {
    c->Signal(SIGTERM);
    c->Wait(5000);
  }
  EXPECT_EQ(BytesReceived(sim), 0);
}

TEST(OpenFailureLine, PermissionNamesTheGroupTheUserLacks) {
  // Root opens anything: the refusal needs an ordinary user, made from root.
  if (geteuid() != 0)
    GTEST_SKIP() << "not root: cannot give the port to a group and drop to nobody";
  Child sim;
  const std::string port = StartSim(sim, {"--timeout-s", "30"});
  ASSERT_FALSE(port.empty()) << sim.errText;
  const group* dialout = getgrnam("dialout");
  const gid_t gid = dialout ? dialout->gr_gid : 20;
  ASSERT_EQ(chown(port.c_str(), 0, gid), 0);
  ASSERT_EQ(chmod(port.c_str(), 0660), 0);
  Child cli = RunCli({"--port", port}, [] {
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
  });
  ASSERT_NE(cli.status, 126) << "could not become nobody";
  EXPECT_EQ(cli.status, kExitOpenFailed);
  const std::string group = dialout ? "dialout" : std::to_string(gid);
  EXPECT_NE(cli.errText.find(port + ": permission denied: it belongs to group " + group +
                             " and user nobody is not in it: sudo usermod -aG " + group),
            std::string::npos)
      << cli.errText;
  EXPECT_EQ(BytesReceived(sim), 0);
}

TEST(CheckPort, ReportsEachStepAndSendsNothing) {
  // Through a link of the simulator's own: a /dev/pts number freed at its end
  // may be taken at once by another test's terminal, the link may not.
  TempDir dir;
  const std::string link = (dir.path / "ttyVELTRA").string();
  Child sim;
  ASSERT_FALSE(StartSim(sim, {"--timeout-s", "30", "--link", link}).empty()) << sim.errText;
  Child cli = RunCli({"--check-port", link});
  SCOPED_TRACE(cli.outText + cli.errText);
  EXPECT_EQ(cli.status, 0);
  std::size_t at = 0;
  for (const char* step : {"opened", "settings read", "settings taken: 19200 baud", "timeouts set",
                           "buffers purged", "low latency: not taken", "usable"}) {
    at = cli.outText.find(link + ": " + step, at);
    EXPECT_NE(at, std::string::npos) << step;
  }
  EXPECT_EQ(BytesReceived(sim), 0);

  Child missing = RunCli({"--check-port", link});
  EXPECT_EQ(missing.status, kExitOpenFailed);
  EXPECT_NE(missing.errText.find(link + ": no such port"), std::string::npos) << missing.errText;
}

// ---- The terminal settings ---------------------------------------------------

termios Settings(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return t;
}

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && cfgetospeed(&a) == cfgetospeed(&b) &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Cooked and echoing at 4800 baud: nothing a loader would leave by chance.
termios MakeCooked(int fd) {
  termios t = Settings(fd);
  t.c_iflag = ICRNL | IXON;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = ICANON | ECHO | ISIG;
  t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
  t.c_cc[VMIN] = 4;
  cfsetispeed(&t, B4800);
  cfsetospeed(&t, B4800);
  tcsetattr(fd, TCSANOW, &t);
  return Settings(fd);
}

TEST(PortSettings, AWriteLeavesTheLineAsItWasFound) {
  Child sim;
  // Waits for a second Write, so that the line outlives the first.
  const std::string port = StartSim(sim, {"--timeout-s", "30", "--writes", "2"});
  ASSERT_FALSE(port.empty()) << sim.errText;
  const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios want = MakeCooked(fd);
  Child cli = RunCli({"--port", port});
  EXPECT_EQ(cli.status, 0) << cli.errText;
  want.c_cflag |= HUPCL;  // the last close drops the lines, as on Windows
  EXPECT_TRUE(SameSettings(Settings(fd), want));
  close(fd);
}

// The loader runs with a pseudo-terminal as its controlling terminal and
// standard input, as in a terminal window; both names of it are refused.
TEST(PortSettings, TheUsersTerminalIsRefusedUntouched) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slavePath = ptsname(master);
  const int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  const termios before = MakeCooked(slave);
  fcntl(master, F_SETFL, O_NONBLOCK);

  for (const std::string& name : {std::string("/dev/tty"), slavePath}) {
    Child cli = RunCli({"--port", name}, [slave] {
      return setsid() >= 0 && ioctl(slave, TIOCSCTTY, 0) == 0 && dup2(slave, 0) == 0;
    });
    SCOPED_TRACE(name + "\n" + cli.errText);
    ASSERT_NE(cli.status, 126) << "could not take the terminal";
    EXPECT_EQ(cli.status, kExitOpenFailed);
    EXPECT_NE(cli.errText.find(name + ": the terminal this program runs in"), std::string::npos);
    EXPECT_TRUE(SameSettings(Settings(slave), before));
    char buf[64];
    EXPECT_LE(read(master, buf, sizeof buf), 0) << "something was written to the terminal";
  }
  close(slave);
  close(master);
}

}  // namespace
}  // namespace veltra::testing
