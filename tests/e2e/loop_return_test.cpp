// SPDX-License-Identifier: MIT
// A loop whose port went away takes back only the device that left: not a
// terminal that now belongs to another user, nor one whose holders this
// user cannot all see. Nothing is written to either.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/bootsim.h"
#include "tests/support/cli_paths.h"
#include "tests/support/process.h"

namespace veltra::testing {
namespace {

namespace fs = std::filesystem;

// A pseudo-terminal whose far end only this test holds: no other program
// has it open, so only its owner or a holder out of sight tells it apart.
class LonePty {
 public:
  LonePty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    if (const char* name = ptsname(master_)) slave_ = name;
    // Holds the far end open, so that the terminal does not hang up.
    keep_ = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~LonePty() {
    if (keep_ >= 0) close(keep_);
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return keep_ >= 0; }
  const std::string& Slave() const { return slave_; }
  std::string Written() {
    std::string out;
    pollfd p{master_, POLLIN, 0};
    char b[256];
    while (poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
      const ssize_t n = read(master_, b, sizeof b);
      if (n <= 0) break;
      out.append(b, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1, keep_ = -1;
  std::string slave_;
};

class Folder {
 public:
  Folder() {
    std::string pattern = ::testing::TempDir() + "veltra-loop-return-XXXXXX";
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

uid_t NoUser() {
  for (uid_t uid = 54321;; ++uid)
    if (!getpwuid(uid)) return uid;
}

TEST(LoopReturn, AnotherUsersTerminalOrOneWithUnseenHoldersIsNotTaken) {
  // Root alone can give a terminal to another user; the tests run as root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a terminal to another user";
  const uid_t other = NoUser();
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "a holder out of sight" : "another user's terminal");
    Folder dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string image = (dir.path / "small.hex").string();
    std::ofstream(image, std::ios::binary) << ":020000040000FA\n:04000000AA15AA157E\n:00000001FF\n";
    const std::string link = (dir.path / "port").string();
    Sim sim = StartSim(
        {"--timeout-s", "30", "--writes", "2", "--link", link, "--reappear-ms", "20000"});
    ASSERT_FALSE(sim.port.empty()) << sim.child.errText;
    LonePty someone;
    ASSERT_TRUE(someone.ok());
    std::vector<std::string> argv{kCli,     "--port",      link,  "--image",       image,
                                  "--loop", "--rearm-gap", "0.5", "--return-wait", "3"};
    if (hidden) {
      // The processes as an ordinary user sees them: one of another user
      // whose open files it may not list, and who could open the terminal.
      const fs::path proc = dir.path / "tree" / "proc" / "5123";
      fs::create_directories(proc);
      std::ofstream(proc / "cmdline") << "-bash" << '\0';
      std::ofstream(proc / "fd") << "";
      std::ofstream(proc / "status")
          << "Name:\tbash\nUid:\t" << other << "\t" << other << "\t" << other << "\t" << other
          << "\nGid:\t" << other << "\t" << other << "\t" << other << "\t" << other
          << "\nGroups:\t\nCapEff:\t0000000000000000\n";
      ASSERT_EQ(chmod(someone.Slave().c_str(), 0666), 0);
      argv.insert(argv.end(), {"--test-root", (dir.path / "tree").string()});
    } else {
      ASSERT_EQ(chown(someone.Slave().c_str(), other, static_cast<gid_t>(-1)), 0);
    }
    Child cli = Child::Start(argv);
    ASSERT_TRUE(WaitUntilGone(link, 20000));
    fs::create_symlink(someone.Slave(), link);
    ASSERT_TRUE(cli.Wait(20000)) << cli.outText << cli.errText;
    SCOPED_TRACE("stdout:\n" + cli.outText + "\nstderr:\n" + cli.errText);
    EXPECT_EQ(cli.status, 3);
    const std::string said =
        hidden ? link +
                     " is now a terminal whose holders this user cannot all see: process 5123 "
                     "(-bash) of user " +
                     std::to_string(other) +
                     " could have it open, and only that user or root may look (sudo fuser -v " +
                     link + " tells): not written"
               : link + " is now a terminal that belongs to user " + std::to_string(other) +
                     ", not to user root as before: not written";
    EXPECT_NE(cli.errText.find(said), std::string::npos) << said;
    EXPECT_NE(cli.errText.find("did not come back within 3 s"), std::string::npos);
    EXPECT_EQ(someone.Written(), "") << "written into someone's terminal";
    fs::remove(link);
    sim.Stop();
  }
}

}  // namespace
// A loop on a pseudo-terminal named by its number: once the terminal has gone,
// the next one opened anywhere on the machine takes the number, so the loop
// ends at once instead of waiting for whatever comes back under it.
TEST(LoopReturn, APseudoTerminalsNumberIsNotWaitedFor) {
  Folder dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string image = (dir.path / "small.hex").string();
  std::ofstream(image, std::ios::binary) << ":020000040000FA\n:04000000AA15AA157E\n:00000001FF\n";
  // The simulator ends after its first Write: its terminal goes with it.
  Sim sim = StartSim({"--timeout-s", "30", "--writes", "1"});
  ASSERT_FALSE(sim.port.empty()) << sim.child.errText;
  const auto start = std::chrono::steady_clock::now();
  Child cli = Child::Start({kCli, "--port", sim.port, "--image", image, "--loop", "--rearm-gap",
                            "0.5", "--return-wait", "60"});
  ASSERT_TRUE(cli.Wait(40000)) << cli.outText << cli.errText;
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  SCOPED_TRACE("stdout:\n" + cli.outText + "\nstderr:\n" + cli.errText);
  EXPECT_EQ(cli.status, 3);
  EXPECT_NE(cli.outText.find("Device 1: written"), std::string::npos);
  EXPECT_NE(cli.errText.find(sim.port + " is a pseudo-terminal's number"), std::string::npos);
  EXPECT_LT(took, 40) << "took " << took << " s, allowed under 40: it waited for the number";
}

}  // namespace veltra::testing
