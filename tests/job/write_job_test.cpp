// SPDX-License-Identifier: MIT
// One port's production run, in process against the simulated device: what
// a cancel from outside does at the points a person cannot time by hand.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "job/image_source.h"
#include "job/write_job.h"
#include "tests/support/cli_paths.h"
#include "tests/support/process.h"

namespace veltra::testing {
namespace {

using job::JobOutputs;
using job::JobSettings;
using job::PortRun;

// The window texts in their order.
class StatusList : public job::JobView {
 public:
  void Status(const std::string& text) override { statuses.push_back(text); }
  void Progress(const job::ProgressInfo&) override {}
  void Box(const std::string& text) override { boxes.push_back(text); }
  void Beep() override {}
  void Note(const std::string&) override {}
  void Finish(const job::WriteEnd&) override {}
  std::vector<std::string> statuses, boxes;
};

long SimFigure(const std::string& errText, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(errText, m, std::regex(pattern))) return -1;
  return std::stol(m[1]);
}

TEST(WriteJob, ACancelInsideTheResetPulseEndsTheRunBeforeAnyHello) {
  Child sim;
  const std::string port = StartSimulator(sim, {kSim, "--never-hello", "--timeout-s", "30"});
  ASSERT_FALSE(port.empty()) << sim.errText;
  TStringList image;
  std::string error;
  ASSERT_TRUE(job::LoadImage("", image, error)) << error;

  JobSettings settings;
  settings.port = settings.given = port;
  std::atomic<bool> cancel{false};
  int waits = 0;
  JobOutputs outputs;
  outputs.cancelled = [&] { return cancel.load(); };
  outputs.cancelStatus = [] { return 130; };
  // The first timed wait is the reset pulse: the cancel comes inside it.
  outputs.timedWait = [&] {
    if (waits++ == 0) cancel = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  };
  StatusList view;
  const PortRun run = job::RunPort(settings, image, view, outputs);

  EXPECT_EQ(run.exitStatus, 130);
  EXPECT_TRUE(run.interrupted);
  EXPECT_EQ(view.statuses, (std::vector<std::string>{"Reset", "Please! Turn device power ON",
                                                     "Cancel of waiting POWER ON"}));
  EXPECT_TRUE(view.boxes.empty());
  sim.Signal(SIGTERM);
  ASSERT_TRUE(sim.Wait(5000));
  // Not one hello after the cancel.
  EXPECT_EQ(SimFigure(sim.errText, R"(hellos answered \d+, ignored (\d+))"), 0) << sim.errText;
}

}  // namespace
}  // namespace veltra::testing
