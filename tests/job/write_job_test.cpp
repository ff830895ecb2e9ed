// SPDX-License-Identifier: MIT
// One port's production run, in process against the simulated device: what
// a cancel from outside does at the points a person cannot time by hand.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "job/image_source.h"
#include "job/numbers.h"
#include "job/write_job.h"
#include "tests/support/cli_paths.h"
#include "tests/support/process.h"
#include "tests/support/test_dir.h"
#include "tests/support/text_files.h"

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

// An editor puts the counter back while a loop runs: the device after it
// would get the number the device before it got. Its Write is refused as
// one without a number, and nothing of it reaches the device.
TEST(WriteJob, ACounterPutBackDuringALoopStopsTheNextDeviceBeforeAnythingIsSent) {
  const std::string counter = TestPath("counter"), dumps = TestPath("device");
  std::ofstream(counter, std::ios::binary) << "400\n";
  Child sim;
  // A loop is given a name of its own, never a bare /dev/pts/N: a number that
  // another program's terminal takes once this one is gone is not this device.
  const std::string port = TestPath("tty");
  ASSERT_FALSE(StartSimulator(sim, {kSim, "--writes", "3", "--off-after-end", "1500", "--dump-each",
                                    dumps, "--timeout-s", "30", "--link", port})
                   .empty())
      << sim.errText;
  TStringList image;
  std::string error;
  ASSERT_TRUE(job::LoadImage("", image, error)) << error;

  JobSettings settings;
  settings.port = settings.given = port;
  settings.loop = true;
  settings.count = 3;
  settings.rearmGapSeconds = 0.3;
  settings.serialAt = 0x2100;
  job::SerialConfig numbers;
  numbers.counterFile = counter;
  job::SerialSource source;
  ASSERT_TRUE(source.Open(numbers, error, 3)) << error;
  JobOutputs outputs;
  outputs.serials = &source;
  std::vector<std::string> serials;
  outputs.result = [&](const job::WriteEnd& end) {
    serials.push_back(end.serial);
    // The first device written: the editor saves the number it showed.
    if (serials.size() == 1) std::ofstream(counter, std::ios::binary) << "400\n";
  };
  StatusList view;
  const PortRun run = job::RunPort(settings, image, view, outputs);
  sim.Signal(SIGTERM);
  ASSERT_TRUE(sim.Wait(10000));

  std::vector<WriteOutcome> outcomes;
  for (const job::WriteEnd& end : run.writes) outcomes.push_back(end.result.outcome);
  EXPECT_EQ(outcomes,
            (std::vector<WriteOutcome>{WriteOutcome::Written, WriteOutcome::NoSerialNumber}));
  EXPECT_EQ(run.exitStatus, kExitNoSerialNumber);
  EXPECT_EQ(serials, (std::vector<std::string>{"400", ""}));
  ASSERT_EQ(run.writes.size(), 2u);
  EXPECT_NE(
      run.writes[1].detail.find(counter + " went back to 400 after this run had set it to 401"),
      std::string::npos)
      << run.writes[1].detail;
  EXPECT_EQ(ReadText(counter), "400\n");
  // One device written, with its number (le16 400 = 90 01 in EEPROM); the
  // next one's Write ended before any end command.
  EXPECT_TRUE(std::filesystem::exists(dumps + "1.hex")) << sim.errText;
  EXPECT_NE(ReadText(dumps + "1.hex").find(":044200009000010029"), std::string::npos)
      << ReadText(dumps + "1.hex");
  EXPECT_FALSE(std::filesystem::exists(dumps + "2.hex")) << sim.errText;
}

}  // namespace
}  // namespace veltra::testing
