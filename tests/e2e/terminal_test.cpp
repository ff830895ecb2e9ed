// SPDX-License-Identifier: MIT
// The command line on a terminal: its standard output is a pseudo-terminal,
// and what it drew there (the live progress bar, the board of several ports)
// is played on a small screen model and read as a person would read it once
// the program has finished.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/cli_paths.h"
#include "tests/support/process.h"

namespace veltra::testing {
namespace {

// The part of a terminal the programs use: text, CR, LF, erase to the end
// of the line (ESC [ K), cursor up (ESC [ n A), erase to the end of the
// screen (ESC [ J). Anything else is counted, so that a stray sequence shows.
class Screen {
 public:
  void Feed(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '\033') {
        std::size_t j = i + 1;
        if (j >= bytes.size() || bytes[j] != '[') {
          ++unknown;
          continue;
        }
        int n = 0;
        bool digits = false;
        for (++j; j < bytes.size() && bytes[j] >= '0' && bytes[j] <= '9'; ++j) {
          n = n * 10 + (bytes[j] - '0');
          digits = true;
        }
        if (j >= bytes.size()) {
          ++unknown;
          break;
        }
        switch (bytes[j]) {
          case 'K': Row().resize(std::min(Row().size(), col_)); break;
          case 'A': row_ -= std::min<std::size_t>(row_, digits ? n : 1); break;
          case 'J':
            Row().resize(std::min(Row().size(), col_));
            rows_.resize(row_ + 1);
            break;
          default: ++unknown;
        }
        i = j;
      } else if (c == '\r') {
        col_ = 0;
      } else if (c == '\n') {
        ++row_;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        ++unknown;
      } else {
        std::string& r = Row();
        if (r.size() <= col_) r.resize(col_ + 1, ' ');
        r[col_++] = c;
      }
    }
  }
  // The lines shown, trailing blanks and empty last lines left out.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out = rows_;
    for (std::string& r : out) r.erase(r.find_last_not_of(' ') + 1);
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  int unknown = 0;

 private:
  std::string& Row() {
    if (rows_.size() <= row_) rows_.resize(row_ + 1);
    return rows_[row_];
  }
  std::vector<std::string> rows_;
  std::size_t row_ = 0, col_ = 0;
};

// Runs the command line with its standard output on a new pseudo-terminal
// and returns all it drew there, read until it closed the terminal.
std::string DrawnOnTerminal(const std::vector<std::string>& argv, Child& cli) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "";
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return "";
  cli = Child::Start(argv, [slave] { return dup2(slave, 1) == 1; });
  close(slave);
  std::string drawn;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) drawn.append(buf, static_cast<std::size_t>(n));
    if (n < 0 && errno == EIO) break;  // every descriptor of the slave is closed
  }
  close(master);
  cli.Wait(10000);
  return drawn;
}

std::string StartSim(Child& sim) {
  return StartSimulator(sim, {kSim, "--compare", kImage, "--timeout-s", "60"});
}

TEST(Terminal, OnePortsBarEndsFullUnderTheLastStatus) {
  Child sim;
  const std::string port = StartSim(sim);
  ASSERT_FALSE(port.empty()) << sim.errText;
  Child cli;
  Screen screen;
  screen.Feed(DrawnOnTerminal({kCli, "--port", port}, cli));
  ASSERT_TRUE(sim.Wait(10000));
  EXPECT_EQ(cli.status, 0) << cli.errText;
  EXPECT_EQ(sim.status, 0) << sim.errText;
  EXPECT_EQ(screen.unknown, 0);
  const std::vector<std::string> lines = screen.Lines();
  SCOPED_TRACE(::testing::PrintToString(lines));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Reset");
  EXPECT_EQ(lines[1], "Please! Turn device power ON");
  EXPECT_EQ(lines[2], "Writing, please wait !");
  EXPECT_EQ(lines[3], kAllOk);
  // One bar, left full, with what it sent: 1,024 packets of 21 bytes.
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(\[#{30}\] 100 %  21\.\d KiB sent.*)")))
      << lines[4];
  EXPECT_EQ(lines[5].rfind("Answer times: median ", 0), 0u);
  EXPECT_EQ(lines[6].rfind("Total time ", 0), 0u);
}

// The wait for the power-on tells how long it has waited, on a line of its
// own under the window's text, gone once the wait ends.
TEST(Terminal, TheWaitShowsHowLongItHasWaited) {
  Child sim;
  const std::string port = StartSimulator(sim, {kSim, "--never-hello", "--timeout-s", "30"});
  ASSERT_FALSE(port.empty()) << sim.errText;
  Child cli;
  const std::string drawn = DrawnOnTerminal({kCli, "--port", port, "--wait-timeout", "2.5"}, cli);
  sim.Signal(SIGTERM);
  sim.Wait(5000);
  EXPECT_EQ(cli.status, 8) << cli.errText;
  EXPECT_NE(drawn.find("\r\033[Kwaited 0 s"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("\r\033[Kwaited 1 s"), std::string::npos) << drawn;
  Screen screen;
  screen.Feed(drawn);
  EXPECT_EQ(screen.unknown, 0);
  const std::vector<std::string> lines = screen.Lines();
  SCOPED_TRACE(::testing::PrintToString(lines));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Reset");
  EXPECT_EQ(lines[1], "Please! Turn device power ON");
  EXPECT_EQ(lines[2], "Cancel of waiting POWER ON");
  for (const std::string& line : lines) EXPECT_EQ(line.find("waited"), std::string::npos) << line;
}

TEST(Terminal, SeveralPortsShareABoardOfOneLineEach) {
  Child sims[2];
  std::string ports[2];
  for (int i = 0; i < 2; ++i) {
    ports[i] = StartSim(sims[i]);
    ASSERT_FALSE(ports[i].empty()) << sims[i].errText;
  }
  Child cli;
  Screen screen;
  screen.Feed(DrawnOnTerminal({kCli, "--port", ports[0], "--port", ports[1]}, cli));
  for (Child& sim : sims) {
    ASSERT_TRUE(sim.Wait(10000));
    EXPECT_EQ(sim.status, 0) << sim.errText;
  }
  EXPECT_EQ(cli.status, 0) << cli.errText;
  EXPECT_EQ(screen.unknown, 0);
  const std::vector<std::string> lines = screen.Lines();
  SCOPED_TRACE(::testing::PrintToString(lines));
  ASSERT_EQ(lines.size(), 8u);
  // The board: each port's line left at its outcome, nothing else on it.
  const std::size_t width = std::max(ports[0].size(), ports[1].size());
  for (int i = 0; i < 2; ++i) {
    const std::string head = ports[i] + std::string(width - ports[i].size(), ' ') + "  " + kAllOk +
                             "  written  ";
    EXPECT_EQ(lines[i].rfind(head, 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find("answers median "), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find('%'), std::string::npos) << "the bar was left behind";
  }
  // Then the summary.
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "Summary:");
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(
        std::regex_match(lines[5 + i], std::regex("  " + ports[i] + " +written +[0-9.]+ s +1024")))
        << lines[5 + i];
  }
  EXPECT_EQ(lines[7], "2 of 2 written");
}

}  // namespace
}  // namespace veltra::testing
