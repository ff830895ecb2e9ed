// SPDX-License-Identifier: MIT
// Power cycles of our bootloader on a PIC16F877A in gpsim, each followed by
// a hello as the loader sends them (at once, or 0.3 s into the window): how
// many of them go unanswered, per speed.
//
//   veltra-gpsim-power-bench [CYCLES_PER_KIND] [BAUD...]   (default 30, every built speed)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/gpsim_rig.h"

int main(int argc, char** argv) {
  using namespace veltra::testing;
  const int perKind = argc > 1 ? std::atoi(argv[1]) : 30;
  std::vector<unsigned> bauds;
  for (int i = 2; i < argc; ++i) bauds.push_back(static_cast<unsigned>(std::atoi(argv[i])));
  if (bauds.empty()) bauds = {2400, 4800, 9600, 19200, 38400, 56000, 115200};
  std::printf("%-7s %22s %22s\n", "baud", "hello at once: silent", "hello at 0.3 s: silent");
  int failed = 0;
  for (unsigned baud : bauds) {
    GpsimChip chip;
    const std::string hex = std::string(VELTRA_FIRMWARE_DIR) + "/veltra-boot-16f877a-" +
                            std::to_string(baud) + ".hex";
    if (!chip.Start({.hex = hex, .baud = baud})) {
      std::printf("%-7u gpsim did not start\n", baud);
      return 2;
    }
    RawLine line(chip.port);
    int silent[2] = {0, 0};
    for (int kind = 0; kind < 2; ++kind)
      for (int i = 0; i < perKind; ++i)
        if (!PowerCycleAndHello(chip, line, 30, kind ? 300 : 0)) ++silent[kind];
    chip.Finish(20000);
    std::printf("%-7u %15d of %-4d %15d of %-4d\n", baud, silent[0], perKind, silent[1], perKind);
    std::fflush(stdout);
    failed += silent[0] + silent[1];
  }
  return failed ? 1 : 0;
}
