// SPDX-License-Identifier: MIT
// A device of the test's own behind a pseudo-terminal, for answers that the
// simulator does not give: an application's chatter instead of the
// bootloader, a silent line, a packet answered with a given status byte.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace veltra::testing {

class PtyDevice {
 public:
  struct Behaviour {
    std::vector<std::uint8_t> helloReply{0xEB};  // empty: the hello goes unanswered
    std::string chatter;                         // sent every 100 ms, whatever comes
    std::map<int, std::uint8_t> status;          // data packet K (from 1): E7 and this byte
    int firstByteOnly = 0;                       // data packet K: E7, and its status never
  };

  explicit PtyDevice(Behaviour b) : b_(std::move(b)) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    // Raw from the start, so that nothing sent before the loader opens its
    // end is echoed back; Linux shares the settings of both ends.
    termios t{};
    tcgetattr(master_, &t);
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
    port_ = ptsname(master_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PtyDevice() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) close(master_);
  }
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  const std::string& Port() const { return port_; }
  int Packets() const { return packets_; }

 private:
  void Send(const std::vector<std::uint8_t>& bytes) {
    if (!bytes.empty() && write(master_, bytes.data(), bytes.size()) < 0) {
      // nobody has the port open yet: the bytes are lost, as on a real line
    }
  }

  void Take(std::uint8_t byte) {
    if (!packet_.empty()) {
      packet_.push_back(byte);
      if (packet_.size() >= 5 && packet_.size() == 5u + packet_[3]) {
        const int k = ++packets_;
        const auto it = b_.status.find(k);
        if (k == b_.firstByteOnly)
          Send({0xE7});
        else
          Send({0xE7, it == b_.status.end() ? std::uint8_t{0xE4} : it->second});
        packet_.clear();
      }
      return;
    }
    if (byte == 0xEA) Send(b_.helloReply);
    if (byte == 0xE3) packet_.push_back(byte);
    if (byte == 0xED) Send({0xE4});
  }

  void Serve() {
    auto nextChatter = std::chrono::steady_clock::now();
    while (!stop_) {
      if (!b_.chatter.empty() && std::chrono::steady_clock::now() >= nextChatter) {
        Send(std::vector<std::uint8_t>(b_.chatter.begin(), b_.chatter.end()));
        nextChatter += std::chrono::milliseconds(100);
      }
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      std::uint8_t buf[256];
      const ssize_t n = (p.revents & POLLIN) ? read(master_, buf, sizeof buf) : -1;
      if (n <= 0) {
        // No one has the other end open: wait for the loader.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) Take(buf[i]);
    }
  }

  Behaviour b_;
  int master_ = -1;
  std::string port_;
  std::vector<std::uint8_t> packet_;
  std::atomic<int> packets_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace veltra::testing
