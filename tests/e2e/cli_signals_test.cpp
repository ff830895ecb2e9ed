// SPDX-License-Identifier: MIT
// How the command-line loader ends when it is told to, when its output goes
// away, when the device babbles and when the port disappears: always with
// the port released and the right status, never with a false "All OK".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "tests/support/bootsim.h"
#include "tests/support/cli_paths.h"
#include "tests/support/process.h"

namespace veltra::testing {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

TEST(CliSignals, TermHupAndQuitMidTransferEndAtOnceAndLeaveThePortFree) {
  struct Case {
    const char* name;
    int signal;
    int status;
  };
  for (const Case& c :
       {Case{"TERM", SIGTERM, 143}, Case{"HUP", SIGHUP, 129}, Case{"QUIT", SIGQUIT, 131}}) {
    SCOPED_TRACE(c.name);
    Sim sim;
    // 2 ms per packet: the first Write is still in its transfer when told
    // to end; the second one, to the same port, writes the whole image.
    ASSERT_TRUE(sim.Start({"--packet-us", "2000", "--compare", kImage, "--timeout-s", "30"}));
    Child first = Child::Start({kCli, "--port", sim.port});
    ASSERT_TRUE(first.ReadUntil("Writing, please wait !\n", 10000)) << first.outText;
    usleep(300000);
    const auto signalled = Clock::now();
    first.Signal(c.signal);
    ASSERT_TRUE(first.Wait(5000));
    const double ended = SecondsSince(signalled);
    EXPECT_LT(ended, 1.0) << "ended " << ended << " s after the signal, allowed under 1 s";
    EXPECT_EQ(first.status, c.status);
    EXPECT_NE(first.outText.find("Cancel of writing !\n"), std::string::npos) << first.outText;
    EXPECT_EQ(first.outText.find(kAllOk), std::string::npos);

    Child second = Child::Start({kCli, "--port", sim.port});
    ASSERT_TRUE(second.Wait(30000));
    EXPECT_EQ(second.status, 0) << second.outText << second.errText;
    EXPECT_EQ(second.errText, "");
    ASSERT_TRUE(sim.child.Wait(10000));
    EXPECT_EQ(sim.child.status, 0) << sim.child.errText;
  }
}

TEST(CliSignals, OutputThatGoesAwayDoesNotStopTheWrite) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;  // %PORT% replaced
    bool closeOurEnd;
  };
  const std::vector<Case> cases{
      // The reader of a pipe leaves: every later write to it fails (SIGPIPE).
      {"reader gone", {kCli, "--port", "%PORT%"}, true},
      // Started with no standard output at all: the port must not become it.
      {"closed descriptor",
       {"/bin/sh", "-c", "exec \"$0\" --port \"$1\" >&-", kCli, "%PORT%"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    ASSERT_TRUE(sim.Start({"--compare", kImage, "--timeout-s", "30"}));
    std::vector<std::string> argv = c.argv;
    for (std::string& a : argv)
      if (a == "%PORT%") a = sim.port;
    Child cli = Child::Start(argv);
    if (c.closeOurEnd) {
      close(cli.out);
      cli.out = -1;
    }
    ASSERT_TRUE(cli.Wait(30000));
    EXPECT_EQ(cli.status, 0) << cli.errText;
    ASSERT_TRUE(sim.child.Wait(10000));
    EXPECT_EQ(sim.child.status, 0) << sim.child.errText;
    EXPECT_EQ(sim.Figure(R"(stray (\d+))"), 0) << sim.child.errText;
  }
}

TEST(CliHelloWait, ABabblingDeviceGetsAboutTenHellosASecond) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--babble", "--timeout-s", "30"}));
  Child cli = Child::Start({kCli, "--port", sim.port});
  ASSERT_TRUE(cli.ReadUntil("Please! Turn device power ON\n", 10000)) << cli.outText;
  const auto waitStarted = Clock::now();
  usleep(2000000);
  cli.Signal(SIGINT);
  const double waited = SecondsSince(waitStarted);
  ASSERT_TRUE(cli.Wait(5000));
  EXPECT_EQ(cli.status, 130);
  sim.Stop();
  const long hellos = sim.Figure(R"(hellos answered \d+, ignored (\d+))");
  ASSERT_GE(hellos, 1) << sim.child.errText;
  // One hello per pass of about 100 ms; a pass may end early only on time.
  EXPECT_LE(static_cast<double>(hellos), 11.0 * waited + 1)
      << hellos << " hellos in " << waited << " s, allowed " << 11.0 * waited + 1;
  // A wait that spins takes a whole processor; one that sleeps between its
  // reads takes little, though under the sanitizers on two busy processors
  // a third of one has been seen. What share it takes is the benchmark's
  // figure; here it must only be far from a spin.
  EXPECT_LT(cli.cpuSeconds, 0.5 * cli.wallSeconds)
      << cli.cpuSeconds << " s of CPU in " << cli.wallSeconds << " s ("
      << 100.0 * cli.cpuSeconds / cli.wallSeconds << " %), allowed under 50 %";
}

TEST(CliHelloWait, APortThatGoesAwayEndsTheWaitAsAFailure) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--never-hello", "--timeout-s", "30"}));
  Child cli = Child::Start({kCli, "--port", sim.port});
  ASSERT_TRUE(cli.ReadUntil("Please! Turn device power ON\n", 10000)) << cli.outText;
  usleep(300000);
  sim.Stop();  // the far end closes: the loader's side hangs up
  const auto gone = Clock::now();
  ASSERT_TRUE(cli.Wait(5000)) << "still waiting on a port that is gone";
  const double ended = SecondsSince(gone);
  EXPECT_LT(ended, 2.0) << "ended " << ended << " s after the hang-up, allowed under 2 s";
  EXPECT_EQ(cli.status, 7);  // device gone
  EXPECT_NE(cli.errText.find("went away"), std::string::npos) << cli.errText;
  EXPECT_EQ(cli.outText.find("Cancel of waiting"), std::string::npos) << cli.outText;
  EXPECT_EQ(cli.outText.find(kAllOk), std::string::npos);
}

}  // namespace
}  // namespace veltra::testing
