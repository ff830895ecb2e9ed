// SPDX-License-Identifier: MIT
// The command-line loader writing into the simulated bootloader over a real
// pseudo-terminal: the whole road of a Write, with the device's faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/cli_paths.h"
#include "tests/support/process.h"
#include "tests/support/test_dir.h"

namespace veltra::testing {
namespace {

struct SimAndCli {
  Child sim, cli;
  std::string port;

  // Starts the simulator with `simArgs` and returns once it has told its port.
  bool StartSim(std::vector<std::string> simArgs) {
    simArgs.insert(simArgs.begin(), kSim);
    port = StartSimulator(sim, simArgs);
    return !port.empty();
  }
  void StartCli(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{kCli, "--port", port};
    argv.insert(argv.end(), extra.begin(), extra.end());
    cli = Child::Start(argv);
  }
};

struct Fault {
  const char* name;
  std::vector<std::string> simArgs;
  int cliStatus;
  std::string lastStatus;
  std::vector<std::string> boxes;  // on standard error, in this order
  int simStatus;                   // 0 end seen and memory matched, 3 no end
  std::string cause = "";          // the line after the boxes, as the summary says it
};

void PrintTo(const Fault& c, std::ostream* os) { *os << c.name; }

class FaultTest : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultTest, EndsWithTheRightTextsAndStatus) {
  const Fault& f = GetParam();
  SimAndCli r;
  std::vector<std::string> simArgs{"--compare", kImage, "--timeout-s", "30"};
  simArgs.insert(simArgs.end(), f.simArgs.begin(), f.simArgs.end());
  ASSERT_TRUE(r.StartSim(simArgs)) << r.sim.errText;
  r.StartCli();
  ASSERT_TRUE(r.cli.Wait(30000)) << "loader hung:\n" << r.cli.outText << r.cli.errText;
  if (f.simStatus == 3) r.sim.Signal(SIGTERM);
  ASSERT_TRUE(r.sim.Wait(10000));

  SCOPED_TRACE("stdout:\n" + r.cli.outText + "\nstderr:\n" + r.cli.errText + "\nsim:\n" +
               r.sim.errText);
  EXPECT_EQ(r.cli.status, f.cliStatus);
  EXPECT_EQ(r.sim.status, f.simStatus);
  // Status texts come one a line, in order, the last one being the outcome.
  const std::string& out = r.cli.outText;
  const auto reset = out.find("Reset\n");
  const auto power = out.find("Please! Turn device power ON\n");
  const auto writing = out.find("Writing, please wait !\n");
  ASSERT_NE(reset, std::string::npos);
  EXPECT_LT(reset, power);
  EXPECT_LT(power, writing);
  EXPECT_NE(out.rfind(f.lastStatus + "\n"), std::string::npos);
  EXPECT_GT(out.rfind(f.lastStatus + "\n"), writing);
  if (f.lastStatus != kAllOk) {
    EXPECT_EQ(out.find(kAllOk), std::string::npos);
  }
  std::size_t at = 0;
  for (const std::string& box : f.boxes) {
    at = r.cli.errText.find(box + "\n", at);
    EXPECT_NE(at, std::string::npos) << box;
  }
  if (!f.cause.empty()) {
    // A line of the command line's own, so it starts with its name.
    EXPECT_EQ(r.cli.errText.find("veltra-loader-cli: " + f.cause + "\n"),
              r.cli.errText.find('\n', at) + 1);
  }
  if (f.boxes.empty()) {
    EXPECT_EQ(r.cli.errText, "");
  }
}

const std::vector<std::string> kTimeoutBoxes{"Timeout of communication !", "Writing error !"};

INSTANTIATE_TEST_SUITE_P(
    Device, FaultTest,
    ::testing::Values(Fault{"good", {}, 0, kAllOk, {}, 0},
                      Fault{"good_after_off_time", {"--off-ms", "400"}, 0, kAllOk, {}, 0},
                      Fault{"extra_bytes", {"--extra-bytes", "7"}, 0, kAllOk, {}, 0},
                      Fault{"no_answer",
                            {"--no-answer", "5"},
                            5,
                            "Wrong writing !",
                            kTimeoutBoxes,
                            3,
                            "no answer at line 6"},
                      Fault{"late_answer",
                            {"--late-answer", "5"},
                            5,
                            "Wrong writing !",
                            kTimeoutBoxes,
                            3,
                            "no answer at line 6"},
                      Fault{"wrong_answer",
                            {"--wrong-answer", "5"},
                            6,
                            "Wrong writing !",
                            {"Writing error !"},
                            3,
                            "wrong answer E7 00 at line 6"},
                      Fault{"half_answer",
                            {"--half-answer", "5"},
                            6,
                            "Wrong writing !",
                            {"Writing error !"},
                            3,
                            "wrong answer E7 at line 6: the device answered E7, then nothing "
                            "within 50 ms: it may still be writing, or its status was lost on the "
                            "way; write it again"},
                      Fault{"hangup",
                            {"--hangup", "300"},
                            7,
                            "Wrong writing !",
                            kTimeoutBoxes,
                            3,
                            "device gone at line 301 (the port hung up)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EndToEnd, AWaitTimeoutSaysWhatRanOut) {
  SimAndCli r;
  ASSERT_TRUE(r.StartSim({"--never-hello", "--timeout-s", "30"}));
  // The port as the window takes it, without --port.
  r.cli = Child::Start({kCli, r.port, "--wait-timeout", "0.5"});
  ASSERT_TRUE(r.cli.Wait(15000));
  r.sim.Signal(SIGTERM);
  r.sim.Wait(5000);
  EXPECT_EQ(r.cli.status, 8);
  const std::string& out = r.cli.outText;
  EXPECT_NE(out.find("Please! Turn device power ON\nCancel of waiting POWER ON\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(r.cli.errText,
            "veltra-loader-cli: no answer to the hello in 0.5 s (--wait-timeout): the line stayed "
            "silent; check that the device is powered, the speed (-b, now 19200), the wiring, the "
            "port\n");
}

// --check-port --json: one object a program can read whole.
TEST(EndToEnd, APortCheckInJsonIsOneObject) {
  SimAndCli r;
  ASSERT_TRUE(r.StartSim({"--timeout-s", "30"}));
  const struct {
    std::string port;
    int status;
    bool usable;
    std::string cause;
  } cases[] = {{r.port, 0, true, ""}, {"/nonexistent/ttyUSB9", 3, false, "no such port"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    Child cli = Child::Start({kCli, "--check-port", c.port, "--json"});
    ASSERT_TRUE(cli.Wait(10000));
    EXPECT_EQ(cli.status, c.status);
    ASSERT_EQ(std::count(cli.outText.begin(), cli.outText.end(), '\n'), 1) << cli.outText;
    const auto o = nlohmann::json::parse(cli.outText, nullptr, false);
    ASSERT_TRUE(o.is_object()) << cli.outText;
    EXPECT_EQ(o.value("usable", !c.usable), c.usable);
    EXPECT_EQ(o.value("exit_status", -1), c.status);
    EXPECT_EQ(o.value("port_given", ""), c.port);
    ASSERT_TRUE(o.at("steps").is_array());
    if (c.usable) {
      EXPECT_EQ(o.at("steps").front(), "opened");
      EXPECT_EQ(o.at("steps").back(), "usable");
      EXPECT_TRUE(o.at("cause").is_null());
    } else {
      EXPECT_TRUE(o.at("steps").empty());
      EXPECT_EQ(o.value("failed_step", ""), "Open port error !");
      EXPECT_NE(o.value("cause", "").find(c.cause), std::string::npos) << cli.outText;
    }
  }
  r.sim.Signal(SIGTERM);
  r.sim.Wait(5000);
}

TEST(EndToEnd, HangUpMidTransferEndsPromptlyWithoutSpinning) {
  SimAndCli r;
  ASSERT_TRUE(r.StartSim({"--hangup", "200", "--timeout-s", "30"}));
  r.StartCli();
  ASSERT_TRUE(r.cli.Wait(15000));
  EXPECT_EQ(r.cli.status, 7);
  EXPECT_LT(r.cli.wallSeconds, 5.0) << "took " << r.cli.wallSeconds << " s, allowed under 5 s";
  // Waiting out a read timeout on a dead line must sleep, not poll in a loop.
  EXPECT_LT(r.cli.cpuSeconds, 0.5 * r.cli.wallSeconds)
      << r.cli.cpuSeconds << " s of CPU in " << r.cli.wallSeconds << " s, allowed under 50 %";
}

TEST(EndToEnd, CtrlCCancelsTheWaitAndTheTransfer) {
  struct Case {
    const char* name;
    std::vector<std::string> simArgs;
    std::string cancelAfter;
    std::string lastStatus;
    std::string err;  // a pattern
  };
  const std::vector<Case> cases{
      {"wait",
       {"--never-hello"},
       "Please! Turn device power ON\n",
       "Cancel of waiting POWER ON",
       ""},
      // A modelled line rate keeps the transfer going long enough to cancel it.
      {"transfer",
       {"--baud", "19200"},
       "Writing, please wait !\n",
       "Cancel of writing !",
       "veltra-loader-cli: the device is partly written \\([0-9]+ packets acknowledged\\): it "
       "must be written again before it is used\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimAndCli r;
    std::vector<std::string> simArgs{"--timeout-s", "30"};
    simArgs.insert(simArgs.end(), c.simArgs.begin(), c.simArgs.end());
    ASSERT_TRUE(r.StartSim(simArgs));
    r.StartCli();
    ASSERT_TRUE(r.cli.ReadUntil(c.cancelAfter, 10000)) << r.cli.outText;
    usleep(300000);
    r.cli.Signal(SIGINT);
    ASSERT_TRUE(r.cli.Wait(10000));
    EXPECT_EQ(r.cli.status, 130) << r.cli.outText << r.cli.errText;
    EXPECT_NE(r.cli.outText.find(c.lastStatus + "\n"), std::string::npos) << r.cli.outText;
    EXPECT_EQ(r.cli.outText.find(kAllOk), std::string::npos);
    EXPECT_TRUE(std::regex_match(r.cli.errText, std::regex(c.err))) << r.cli.errText;
    r.sim.Signal(SIGTERM);
    r.sim.Wait(5000);
  }
}

TEST(EndToEnd, WritesAnImageFileAndRefusesBadOnes) {
  const std::string path = TestPath("small.hex");
  {
    std::ofstream f(path, std::ios::binary);
    f << ":020000040000FA\n:04000000A0308A00A2\n:02420000AA0012\n:00000001FF\n";
  }
  SimAndCli r;
  ASSERT_TRUE(r.StartSim({"--compare", path, "--compare-eeprom", "--timeout-s", "30"}));
  r.StartCli({"--image", path});
  ASSERT_TRUE(r.cli.Wait(20000));
  ASSERT_TRUE(r.sim.Wait(10000));
  EXPECT_EQ(r.cli.status, 0) << r.cli.outText << r.cli.errText;
  EXPECT_EQ(r.sim.status, 0) << r.sim.errText;

  const std::string binary = TestPath("binary.hex");
  {
    std::ofstream f(binary, std::ios::binary);
    f << std::string("\x00\x01\x02:00000001FF\r\n", 16);
  }
  for (const std::string& bad : {binary, std::string("/nonexistent/x.hex")}) {
    SCOPED_TRACE(bad);
    Child cli = Child::Start({kCli, "--port", "/dev/null", "--image", bad});
    ASSERT_TRUE(cli.Wait(10000));
    EXPECT_EQ(cli.status, 4);
    EXPECT_NE(cli.errText.find(bad), std::string::npos) << cli.errText;
    EXPECT_NE(cli.errText.find("Nothing was sent."), std::string::npos) << cli.errText;
    EXPECT_EQ(cli.outText, "");  // no status: the port was never opened
  }
}

TEST(EndToEnd, UsageErrorsAndAPortThatIsNone) {
  // The line that says what is wrong and where to look, not the whole help.
  const struct {
    std::vector<std::string> argv;
    std::string why;
  } usage[] = {
      {{kCli}, "--port NAME is required"},
      {{kCli, "--port"}, "missing value for: --port"},
      {{kCli, "--bogus"}, "unknown option --bogus"},
      {{kCli, "--prot", "A"}, "unknown option --prot; did you mean --port?"},
      {{kCli, "--list-ports", "-p", "A"}, "--list-ports and --port ask for different runs"},
  };
  for (const auto& u : usage) {
    Child cli = Child::Start(u.argv);
    ASSERT_TRUE(cli.Wait(10000));
    EXPECT_EQ(cli.status, 2);
    EXPECT_EQ(cli.errText.rfind("veltra-loader-cli: " + u.why, 0), 0u) << cli.errText;
    EXPECT_EQ(cli.errText.substr(cli.errText.find('\n') + 1), "Try 'veltra-loader-cli --help'.\n")
        << cli.errText;
    EXPECT_EQ(cli.outText, "");
  }
  Child cli = Child::Start({kCli, "--port", "/nonexistent/ttyUSB9"});
  ASSERT_TRUE(cli.Wait(10000));
  EXPECT_EQ(cli.status, 3);
  // The box's own text, then the cause in a line of the command line's own.
  EXPECT_EQ(cli.errText.rfind(
                "Open port error !\nveltra-loader-cli: /nonexistent/ttyUSB9: no such port", 0),
            0u)
      << cli.errText;
  EXPECT_EQ(cli.outText, "");
}

// A file the run cannot write says why, in the system's words, before
// anything is sent.
TEST(EndToEnd, AnOutputFileThatCannotBeOpenedSaysWhy) {
  const struct {
    std::string option, file;
  } cases[] = {{"--report", "report file"}, {"--trace", "trace file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const std::string path = "/nonexistent/veltra/out.txt";
    Child cli = Child::Start({kCli, "--port", "/dev/null", c.option, path});
    ASSERT_TRUE(cli.Wait(10000));
    EXPECT_EQ(cli.status, 2);
    const std::string verb = c.option == "--report" ? "append to" : "write";
    EXPECT_EQ(cli.errText, "veltra-loader-cli: cannot " + verb + " the " + c.file + " " + path +
                               ": No such file or directory\n");
    EXPECT_EQ(cli.outText, "");
  }
}

TEST(EndToEnd, AnotherReaderOfThePortIsNamedAndTheWriteGoesOn) {
  SimAndCli r;
  ASSERT_TRUE(r.StartSim({"--compare", kImage, "--timeout-s", "30"})) << r.sim.errText;
  // A program that has the port open without a lock, as a terminal program
  // or a forgotten cat would; this one reads nothing.
  Child holder = Child::Start({"/bin/sh", "-c", "exec 3<>\"$0\"; exec sleep 30", r.port});
  usleep(300000);
  r.StartCli();
  ASSERT_TRUE(r.cli.Wait(30000));
  EXPECT_EQ(r.cli.status, 0) << r.cli.errText;
  EXPECT_EQ(r.cli.errText.rfind("veltra-loader-cli: " + r.port + ": also open in process " +
                                    std::to_string(holder.pid) + " (sleep), without a lock",
                                0),
            0u)
      << r.cli.errText;
  holder.Signal(SIGTERM);
  EXPECT_TRUE(holder.Wait(5000));
  ASSERT_TRUE(r.sim.Wait(10000));
  EXPECT_EQ(r.sim.status, 0) << r.sim.errText;
}

TEST(EndToEnd, SimulatedMemoryEqualsTheBuiltInImage) {
  // Also a second Write from a fresh process to the same, still served port.
  SimAndCli r;
  ASSERT_TRUE(r.StartSim({"--compare", kImage, "--writes", "2", "--timeout-s", "60"}));
  for (int i = 0; i < 2; ++i) {
    r.StartCli();
    ASSERT_TRUE(r.cli.Wait(30000));
    EXPECT_EQ(r.cli.status, 0) << r.cli.outText << r.cli.errText;
    // Into a pipe: one progress line for each tenth of the way, not one for
    // each of the 1,024 records.
    std::vector<int> tenths;
    std::istringstream lines(r.cli.outText);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("Progress ", 0) == 0) tenths.push_back(std::stoi(line.substr(9)) / 10);
    EXPECT_EQ(tenths, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) << r.cli.outText;
  }
  ASSERT_TRUE(r.sim.Wait(10000));
  EXPECT_EQ(r.sim.status, 0) << r.sim.errText;
}

}  // namespace
}  // namespace veltra::testing
