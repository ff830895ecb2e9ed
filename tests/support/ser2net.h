// SPDX-License-Identifier: MIT
// ser2net, the serial-to-network server, started for a test or a benchmark
// on 127.0.0.1 with a configuration written here, one accepter per device,
// each on a free port. The build hands its path over as VELTRA_SER2NET.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"

namespace veltra::testing {

// A TCP port on 127.0.0.1 that no one listens on now.
inline int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    close(s);
    return -1;
  }
  close(s);
  return ntohs(a.sin_port);
}

// The inode of the socket listening on 127.0.0.1:port, or 0 when none does.
// Asked of /proc rather than by connecting, which would make ser2net open
// the device.
inline unsigned long ListenerInode(int port) {
  std::ifstream in("/proc/net/tcp");
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (local == want && state == "0A") return inode;
  }
  return 0;
}

inline bool Listening(int port) { return ListenerInode(port) != 0; }

// Whether process `pid` holds the socket with that inode.
inline bool Holds(pid_t pid, unsigned long inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code readError;
    if (std::filesystem::read_symlink(fd.path(), readError).string() == want) return true;
  }
  return false;
}

// A port on 127.0.0.1 that is bound and never listened on: a connection to
// it is refused, and no other program (another run of the suite beside this
// one) can take it while this lives.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

enum class Scheme { Rfc2217, Socket };

inline const char* SchemeText(Scheme s) { return s == Scheme::Rfc2217 ? "rfc2217" : "socket"; }
inline void PrintTo(Scheme s, std::ostream* os) { *os << SchemeText(s); }

// One ser2net with one accepter per device given, each on a free port.
class Ser2net {
 public:
  // `charDelay` false turns off ser2net's wait of about two characters' time
  // after the device's last byte before it sends them on.
  //
  // A free port is only free until someone binds it: another run of the
  // suite may take it between FreePort() and ser2net's bind. Such a clash
  // shows as a listener that is not ser2net's, or a ser2net gone; it is met
  // by starting again on other ports.
  bool Start(const std::vector<std::pair<Scheme, std::string>>& lines, bool charDelay = true) {
    for (int attempt = 1;; ++attempt) {
      if (StartOnce(lines, charDelay)) return true;
      if (attempt == 5) return false;  // the last one's log tells why
      if (child_.pid > 0) {
        child_.Signal(SIGKILL);
        child_.Wait(5000);
      }
      child_ = Child();
      std::remove(config_.c_str());
      std::remove((config_ + ".pid").c_str());
      ports_.clear();
      names_.clear();
    }
  }
  const std::string& Name(std::size_t i) const { return names_.at(i); }
  int Port(std::size_t i) const { return ports_.at(i); }
  std::string Log() { return child_.outText + child_.errText; }
  void Kill() { child_.Signal(SIGKILL); }
  ~Ser2net() {
    if (child_.pid > 0) {
      child_.Signal(SIGTERM);
      child_.Wait(5000);
    }
    std::remove(config_.c_str());
    std::remove((config_ + ".pid").c_str());
  }

 private:
  bool StartOnce(const std::vector<std::pair<Scheme, std::string>>& lines, bool charDelay) {
    static int made = 0;
    const char* tmp = std::getenv("TMPDIR");
    config_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/veltra-ser2net-" +
              std::to_string(getpid()) + "-" + std::to_string(++made) + ".yaml";
    std::ofstream cfg(config_);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const int port = FreePort();
      if (port < 0) return false;
      ports_.push_back(port);
      names_.push_back(std::string(SchemeText(lines[i].first)) +
                       "://127.0.0.1:" + std::to_string(port));
      cfg << "connection: &line" << i << "\n"
          << "  accepter: " << (lines[i].first == Scheme::Rfc2217 ? "telnet(rfc2217),tcp" : "tcp")
          << ",127.0.0.1," << port << "\n"
          << "  connector: serialdev," << lines[i].second << ",19200n81,local\n";
      if (!charDelay) cfg << "  options:\n    chardelay: false\n";
    }
    cfg.close();
    // -n: stay in the foreground; -u: no UUCP lock files (none are needed
    // for a pseudo-terminal, and /var/lock may not be ours).
    child_ = Child::Start({VELTRA_SER2NET, "-n", "-u", "-c", config_, "-P", config_ + ".pid"});
    for (int i = 0; i < 100; ++i) {
      bool all = true;
      for (int p : ports_) {
        const unsigned long inode = ListenerInode(p);
        if (inode == 0) {
          all = false;
        } else if (!Holds(child_.pid, inode)) {
          return false;  // someone else's
        }
      }
      if (all) return true;
      if (child_.out < 0 && child_.err < 0) return false;  // ser2net ended
      child_.ReadUntil("\x01never", 50);
    }
    return false;
  }

  Child child_;
  std::string config_;
  std::vector<int> ports_;
  std::vector<std::string> names_;
};

}  // namespace veltra::testing
