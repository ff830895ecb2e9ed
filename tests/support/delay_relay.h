// SPDX-License-Identifier: MIT
// A TCP relay on 127.0.0.1 in front of a server, as a tunnel or a far site
// puts one: every byte waits half the round trip on its way, each way. With
// a gap per byte it also sends them on one at a time at that pace, as a
// slow link does (a dribble). One connection, relayed until either end
// closes; what is still on its way is delivered first.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

namespace veltra::testing {

class DelayRelay {
 public:
  using Clock = std::chrono::steady_clock;

  bool Start(int targetPort, int roundTripMs, int byteGapMs = 0) {
    target_ = targetPort;
    oneWay_ = std::chrono::microseconds(roundTripMs * 500);
    gap_ = std::chrono::milliseconds(byteGapMs);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    socklen_t length = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0 || pipe(stop_) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  int Port() const { return port_; }
  std::string Name(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  ~DelayRelay() {
    if (thread_.joinable()) {
      const char b = 0;
      (void)!write(stop_[1], &b, 1);
      thread_.join();
    }
    for (int fd : {listener_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }

 private:
  struct Byte {
    Clock::time_point due;
    std::uint8_t value;
  };
  struct Way {
    int from = -1, to = -1;
    std::deque<Byte> queue{};
    Clock::time_point lastDue{};
    bool closed = false;  // `from` has closed: deliver the queue, then end
  };

  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
  }

  void Take(Way& w) {
    std::uint8_t buf[4096];
    const ssize_t n = recv(w.from, buf, sizeof buf, 0);
    if (n <= 0) {
      w.closed = true;
      return;
    }
    const auto now = Clock::now();
    for (ssize_t i = 0; i < n; ++i) {
      auto due = now + oneWay_;
      if (gap_.count() > 0) due = std::max(due, w.lastDue + gap_);
      w.lastDue = due;
      w.queue.push_back({due, buf[i]});
    }
  }

  // Sends what is due; false once the far side is gone.
  bool Deliver(Way& w) {
    std::string out;
    const auto now = Clock::now();
    while (!w.queue.empty() && w.queue.front().due <= now) {
      out.push_back(static_cast<char>(w.queue.front().value));
      w.queue.pop_front();
      if (gap_.count() > 0) break;  // one byte a gap
    }
    return out.empty() ||
           send(w.to, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  }

  void Run() {
    pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(p, 2, 60000) <= 0 || (p[1].revents & POLLIN)) return;
    const int client = accept(listener_, nullptr, nullptr);
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(target_);
    if (client < 0 || server < 0 ||
        connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (client >= 0) close(client);
      if (server >= 0) close(server);
      return;
    }
    Way up{client, server}, down{server, client};
    for (;;) {
      const auto now = Clock::now();
      auto next = now + std::chrono::seconds(1);
      for (const Way* w : {&up, &down})
        if (!w->queue.empty()) next = std::min(next, w->queue.front().due);
      const int waitMs = static_cast<int>(
          std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
      pollfd f[3] = {{stop_[0], POLLIN, 0},
                     {up.closed ? -1 : client, POLLIN, 0},
                     {down.closed ? -1 : server, POLLIN, 0}};
      poll(f, 3, waitMs);
      if (f[0].revents & POLLIN) break;
      if (f[1].revents & (POLLIN | POLLHUP | POLLERR)) Take(up);
      if (f[2].revents & (POLLIN | POLLHUP | POLLERR)) Take(down);
      if (!Deliver(up) || !Deliver(down)) break;
      if ((up.closed && up.queue.empty()) || (down.closed && down.queue.empty())) break;
    }
    close(client);
    close(server);
  }

  int target_ = 0;
  std::chrono::microseconds oneWay_{};
  std::chrono::milliseconds gap_{};
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace veltra::testing
