// SPDX-License-Identifier: MIT
// Several devices written at once by one veltra-loader-cli: how the time
// compares with one device alone, and what each device costs in CPU.
//   build/default/bench/veltra-gang-bench [DEVICES]
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

using veltra::testing::Child;
using veltra::testing::StartSimulator;

struct Run {
  bool ok = false;
  double wall = 0, cpu = 0;
};

Run WriteAtOnce(int devices) {
  std::vector<Child> sims;
  std::vector<std::string> argv{VELTRA_CLI};
  for (int i = 0; i < devices; ++i) {
    sims.emplace_back();
    const std::string port = StartSimulator(
        sims.back(), {VELTRA_BOOTSIM, "--baud", "19200", "--timeout-s", "60"});
    if (port.empty()) return {};
    argv.push_back("--port");
    argv.push_back(port);
  }
  Child cli = Child::Start(argv);
  Run r;
  r.ok = cli.Wait(120000) && cli.status == 0;
  r.wall = cli.wallSeconds;
  r.cpu = cli.cpuSeconds;
  if (!r.ok) std::fprintf(stderr, "%s%s", cli.outText.c_str(), cli.errText.c_str());
  for (Child& sim : sims) sim.Wait(10000);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int devices = argc > 1 ? std::stoi(argv[1]) : 4;
  const Run one = WriteAtOnce(1);
  const Run many = WriteAtOnce(devices);
  if (!one.ok || !many.ok) {
    std::fprintf(stderr, "a write failed\n");
    return 1;
  }
  const double ratio = many.wall / one.wall;
  const double perDevice = 100.0 * many.cpu / devices / many.wall;
  std::printf("one device at 19200 baud: %.2f s, %.3f s of CPU\n", one.wall, one.cpu);
  std::printf("%d devices at once: %.2f s (%.3f x one; goal at most 1.15 x)\n", devices, many.wall,
              ratio);
  std::printf("  %.3f s of CPU: %.2f %% of one core per device (goal at most 10 %%)\n", many.cpu,
              perDevice);
  return ratio <= 1.15 && perDevice <= 10.0 ? 0 : 1;
}
