// SPDX-License-Identifier: MIT
// Whether anything opened a file, told by the system rather than by a
// trace: inotify reports every open of the file a name leads to, whoever
// opens it, and queues the report at the open itself, so that once a
// program has returned (or exited) every open it made is there to be read.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace veltra::testing {

class OpenWatch {
 public:
  // Watches the file `path` leads to (a link is followed).
  explicit OpenWatch(const std::string& path) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) wd_ = inotify_add_watch(fd_, path.c_str(), IN_OPEN);
  }
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool Watching() const { return wd_ >= 0; }

  // The opens since the last call; -1 when the watch could not be read.
  int Opens() {
    int opens = 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN ? opens : -1;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->mask & IN_OPEN) ++opens;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_ = -1;
  int wd_ = -1;
};

}  // namespace veltra::testing
