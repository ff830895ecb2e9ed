// SPDX-License-Identifier: MIT
// What taking one serial number from a shared counter file costs (the lock,
// the read, the write, the flush, the rename, the folder's flush), step by
// step and whole, against the time of one Write of the built-in image.
//   build/default/bench/veltra-number-bench [FOLDER [NUMBERS]]
// FOLDER is where the counter goes (default: the current folder; /tmp is
// often in memory, where a flush costs nothing).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "job/number_lock.h"
#include "job/numbers.h"
#include "tests/support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using veltra::job::NumberLock;
using veltra::job::SerialConfig;
using veltra::job::SerialSource;
using veltra::job::SerialValue;

struct Figures {
  double median = 0, p99 = 0;
};

Figures Of(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return {};
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

double Us(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

void Print(const char* what, const Figures& f) {
  std::printf("  %-38s median %9.1f us   p99 %9.1f us\n", what, f.median, f.p99);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : ".";
  const int numbers = argc > 2 ? std::stoi(argv[2]) : 200;
  const std::string counter = folder + "/veltra-number-bench.counter";
  std::remove(counter.c_str());

  // The steps one by one, as a number is taken.
  std::vector<double> lock, read, write, flush, rename, folderFlush, whole;
  {
    std::FILE* f = std::fopen(counter.c_str(), "w");
    if (!f) return std::perror(counter.c_str()), 1;
    std::fputs("1000\n", f);
    std::fclose(f);
  }
  for (int i = 0; i < numbers; ++i) {
    NumberLock l;
    std::string error;
    auto t0 = Clock::now();
    if (!l.Take(counter, 5, error)) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
    auto t1 = Clock::now();
    char buf[32] = {};
    const int in = open(counter.c_str(), O_RDONLY);
    const ssize_t got = ::read(in, buf, sizeof buf - 1);
    close(in);
    auto t2 = Clock::now();
    const std::string temp = counter + ".new-bench";
    const std::string text = std::to_string(std::stoul(std::string(buf, got > 0 ? got : 0)) + 1) +
                             "\n";
    const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
    auto t3 = Clock::now();
    fsync(out);
    close(out);
    auto t4 = Clock::now();
    ::rename(temp.c_str(), counter.c_str());
    auto t5 = Clock::now();
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    fsync(dir);
    close(dir);
    auto t6 = Clock::now();
    l.Release();
    lock.push_back(Us(t0, t1));
    read.push_back(Us(t1, t2));
    write.push_back(Us(t2, t3));
    flush.push_back(Us(t3, t4));
    rename.push_back(Us(t4, t5));
    folderFlush.push_back(Us(t5, t6));
  }
  // And whole, as the Write takes it.
  SerialConfig config;
  config.counterFile = counter;
  SerialSource source;
  std::string error;
  if (!source.Open(config, error)) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  for (int i = 0; i < numbers; ++i) {
    SerialValue v;
    const auto t0 = Clock::now();
    if (!source.Next(v, error)) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
    whole.push_back(Us(t0, Clock::now()));
  }
  std::remove(counter.c_str());
  std::remove(veltra::job::LockPathOf(counter).c_str());

  // One Write of the built-in image at 19200 baud, as a line does it.
  veltra::testing::Child sim;
  const std::string port = veltra::testing::StartSimulator(
      sim, {VELTRA_BOOTSIM, "--baud", "19200", "--timeout-s", "60"});
  if (port.empty()) return std::fprintf(stderr, "no simulator\n"), 1;
  veltra::testing::Child cli = veltra::testing::Child::Start({VELTRA_CLI, "--port", port});
  const bool written = cli.Wait(120000) && cli.status == 0;
  sim.Wait(10000);
  if (!written) return std::fprintf(stderr, "%s%s", cli.outText.c_str(), cli.errText.c_str()), 1;

  std::printf("taking one serial number from a counter in %s (%d numbers):\n", folder.c_str(),
              numbers);
  Print("lock (fcntl on FILE.lock)", Of(lock));
  Print("read the counter", Of(read));
  Print("write the new file", Of(write));
  Print("flush it (fsync)", Of(flush));
  Print("rename it over the counter", Of(rename));
  Print("flush the folder", Of(folderFlush));
  const Figures all = Of(whole);
  Print("the whole number (SerialSource::Next)", all);
  std::printf("one Write of the built-in image at 19200 baud: %.2f s\n", cli.wallSeconds);
  std::printf("a number costs %.4f %% of a Write (p99 %.4f %%)\n",
              100.0 * all.median / 1e6 / cli.wallSeconds, 100.0 * all.p99 / 1e6 / cli.wallSeconds);
  return 0;
}
