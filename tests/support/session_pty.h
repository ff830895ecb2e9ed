// SPDX-License-Identifier: MIT
// A pseudo-terminal that a session holds as its controlling terminal, as a
// shell's is: a child starts a session and takes the slave for its own. Or,
// with kOpenOnly, a program that merely has it open (a `cat` left running).
// The test keeps the master, to see whether anything was written to the
// slave.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace veltra::testing {

class SessionPty {
 public:
  enum Hold { kSession, kOpenOnly };
  explicit SessionPty(Hold hold = kSession) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    slave_ = ptsname(master_);
    int ready[2];
    if (pipe(ready) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      // The slave alone: a holder of the master is taken for the program
      // that serves the pseudo-terminal.
      close(master_);
      // Opened without O_NOCTTY by a session leader with no terminal: it
      // becomes the session's controlling terminal.
      if (hold == kSession) setsid();
      const int fd = open(slave_.c_str(), hold == kSession ? O_RDWR : O_RDWR | O_NOCTTY);
      if (write(ready[1], fd >= 0 ? "1" : "0", 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char c = 0;
    held_ = read(ready[0], &c, 1) == 1 && c == '1';
    close(ready[0]);
  }
  ~SessionPty() {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  SessionPty(const SessionPty&) = delete;
  SessionPty& operator=(const SessionPty&) = delete;

  bool Held() const { return held_; }
  const std::string& Slave() const { return slave_; }
  pid_t Leader() const { return child_; }
  // What has been written to the slave so far (waiting `ms` for more).
  std::vector<unsigned char> Written(int ms = 100) {
    std::vector<unsigned char> out;
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, ms) > 0 && (p.revents & POLLIN)) {
      unsigned char b[256];
      const ssize_t n = read(master_, b, sizeof b);
      if (n <= 0) break;
      out.insert(out.end(), b, b + n);
    }
    return out;
  }

 private:
  int master_ = -1;
  std::string slave_;
  pid_t child_ = -1;
  bool held_ = false;
};

}  // namespace veltra::testing
