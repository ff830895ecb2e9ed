// SPDX-License-Identifier: MIT
// Runs the tool's programs as child processes for the end-to-end tests, with
// every wait bounded so that a hung program fails the test instead of hanging.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace veltra::testing {

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
  int err = -1;  // its standard error
  std::string outText, errText;
  int status = -1;  // exit status, or 128 + signal
  double cpuSeconds = 0;
  double wallSeconds = 0;
  std::chrono::steady_clock::time_point started;

  // `inChild` runs in the child just before the exec (a change of user, of
  // terminal); the child exits 126 when it returns false.
  static Child Start(const std::vector<std::string>& argv,
                     const std::function<bool()>& inChild = {}) {
    Child c;
    int o[2], e[2];
    if (pipe(o) != 0 || pipe(e) != 0) return c;
    c.started = std::chrono::steady_clock::now();
    c.pid = fork();
    if (c.pid == 0) {
      dup2(o[1], 1);
      dup2(e[1], 2);
      close(o[0]);
      close(e[0]);
      close(o[1]);
      close(e[1]);
      if (inChild && !inChild()) _exit(126);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(o[1]);
    close(e[1]);
    c.out = o[0];
    c.err = e[0];
    fcntl(c.out, F_SETFL, O_NONBLOCK);
    fcntl(c.err, F_SETFL, O_NONBLOCK);
    return c;
  }

  // Reads what the child printed for up to `ms`; stops early once `until`
  // shows up in its standard output. True if it did.
  bool ReadUntil(const std::string& until, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (!until.empty() && outText.find(until) != std::string::npos) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
      const int n = poll(fds, 2, static_cast<int>(left));
      if (n <= 0) continue;
      bool open = false;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) {
          open = open || fds[i].fd >= 0;
          continue;
        }
        char buf[4096];
        const ssize_t r = read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
          (i == 0 ? outText : errText).append(buf, static_cast<std::size_t>(r));
          open = true;
        } else if (r == 0) {
          close(i == 0 ? out : err);
          (i == 0 ? out : err) = -1;
        } else {
          open = true;
        }
      }
      if (out < 0 && err < 0) return !until.empty() && outText.find(until) != std::string::npos;
      (void)open;
    }
  }

  // Waits up to `ms` for the child to end, reading its output meanwhile;
  // kills it if it does not. Returns false on a kill.
  bool Wait(int ms) {
    // A child that never started has nothing to wait for, and -1 given to
    // wait4() or kill() would mean every process there is.
    if (pid <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Reap(false)) {
        ReadUntil("", 200);  // what was still in the pipes
        return true;
      }
      if (out < 0 && err < 0)
        usleep(10000);  // both pipes closed: nothing to poll on
      else
        ReadUntil("\x01never", 20);
    }
    kill(pid, SIGKILL);
    Reap(true);
    return false;
  }

  void Signal(int sig) const {
    if (pid > 0) kill(pid, sig);
  }

  ~Child() {
    if (pid > 0 && status < 0) {
      kill(pid, SIGKILL);
      Reap(true);
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
  }

  Child() = default;
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid, o.pid);
    std::swap(out, o.out);
    std::swap(err, o.err);
    std::swap(outText, o.outText);
    std::swap(errText, o.errText);
    std::swap(status, o.status);
    std::swap(started, o.started);
    return *this;
  }

 private:
  bool Reap(bool block) {
    int st = 0;
    rusage ru{};
    const pid_t r = wait4(pid, &st, block ? 0 : WNOHANG, &ru);
    if (r != pid) return false;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return true;
  }
};

// Starts the simulated device (`argv[0]` its path) and waits for the line in
// which it tells its port: that port's path, or "" if it did not come up.
// Tests that are not about the chip's write times ask for instant writes:
// at a chip's times an answer's 0xE7 and its status lie milliseconds apart,
// which a loaded host's network path may stretch past the loader's 50 ms.
// Those about timing give --write-times themselves.
inline std::string StartSimulator(Child& sim, std::vector<std::string> argv) {
  bool timed = false;
  for (const std::string& a : argv) timed = timed || a.rfind("--write-times", 0) == 0;
  if (!timed) argv.insert(argv.end(), {"--write-times", "instant"});
  sim = Child::Start(argv);
  if (!sim.ReadUntil("\n", 5000)) return "";
  const auto at = sim.outText.find("PORT ");
  if (at == std::string::npos) return "";
  const auto end = sim.outText.find('\n', at);
  if (end == std::string::npos) return "";
  return sim.outText.substr(at + 5, end - at - 5);
}

}  // namespace veltra::testing
