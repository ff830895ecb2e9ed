// SPDX-License-Identifier: MIT
// A test of a chip simulated in real time, judged only on a run in which the
// simulation kept up with the wall clock (see kLagBoundMs in gpsim_rig.h).
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "tests/support/gpsim_rig.h"

namespace veltra::testing {

// Runs `attempt`, a whole test (its chips, its Writes, its checks), until no
// chip of it fell behind the wall clock by more than kLagBoundMs, `tries`
// times at most. The checks of a late run are held back and dropped: a
// late simulator fails no Write of the product's, and passes none either.
// The checks of the first run on time are the test's. When every run was
// late the test fails, saying that the machine, not the product, was
// judged.
template <typename Attempt>
void RunOnTime(Attempt&& attempt, int tries = 4) {
  double worstOfAll = 0;
  for (int run = 1; run <= tries; ++run) {
    ::testing::TestPartResultArray held;
    std::vector<double> lags;
    {
      ChipLags() = &lags;
      ::testing::ScopedFakeTestPartResultReporter intercept(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &held);
      attempt();
      ChipLags() = nullptr;
    }
    double worst = 0;
    for (double lag : lags) worst = std::max(worst, lag);
    worstOfAll = std::max(worstOfAll, worst);
    if (worst <= kLagBoundMs) {
      for (int i = 0; i < held.size(); ++i) {
        const ::testing::TestPartResult& r = held.GetTestPartResult(i);
        const char* file = r.file_name() ? r.file_name() : "(unknown)";
        if (r.skipped()) GTEST_SKIP() << r.message();
        if (r.failed()) ADD_FAILURE_AT(file, r.line_number()) << r.message();
      }
      return;
    }
    std::cout << "run " << run << " of " << tries << ": the simulation fell " << worst
              << " ms behind the wall clock (allowed " << kLagBoundMs << " ms); " << held.size()
              << " failed check(s) of it set aside; "
              << (run < tries ? "running again" : "no runs left") << "\n";
  }
  ADD_FAILURE() << "not judged: in each of " << tries << " runs the simulation fell more than "
                << kLagBoundMs << " ms behind the wall clock (worst " << worstOfAll
                << " ms): the machine is too busy for a chip in real time";
}

}  // namespace veltra::testing
