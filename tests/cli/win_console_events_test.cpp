// SPDX-License-Identifier: MIT
// The command line's console events on Windows: what each one ends a run
// with, and that the ones after which Windows ends the process hold it until
// the ports are released.
#include "cli/interrupt.h"
#include "platform/windows_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace veltra::cli {
namespace {

TEST(ConsoleEvents, EachEventHasTheStatusOfItsSignal) {
  const struct {
    DWORD type;
    int status;
    bool ends;
  } cases[] = {
      {CTRL_C_EVENT, 130, false},       {CTRL_BREAK_EVENT, 130, false},
      {CTRL_CLOSE_EVENT, 129, true},    {CTRL_LOGOFF_EVENT, 143, true},
      {CTRL_SHUTDOWN_EVENT, 143, true},
  };
  for (const auto& c : cases) {
    const ConsoleEventAction a = ConsoleEventActionOf(c.type);
    EXPECT_EQ(a.exitStatus, c.status) << c.type;
    EXPECT_EQ(a.processEndsOnReturn, c.ends) << c.type;
  }
  EXPECT_EQ(ConsoleEventActionOf(4).exitStatus, 0) << "not a console event: left to the system";
}

// One process, one sticky note: this test owns it.
TEST(ConsoleEvents, AClosedConsoleIsHeldUntilThePortsAreReleased) {
  ASSERT_FALSE(Interrupted());
  auto handled = std::async(std::launch::async,
                            [] { return HandleConsoleEvent(CTRL_CLOSE_EVENT); });
  const auto start = std::chrono::steady_clock::now();
  while (!Interrupted() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(Interrupted()) << "the run is told at once";
  EXPECT_EQ(InterruptExitStatus(), 129);
  // Returning would let Windows end the process with the port still open.
  EXPECT_EQ(handled.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ReleasePending();
  ASSERT_EQ(handled.wait_for(std::chrono::seconds(4)), std::future_status::ready);
  EXPECT_EQ(handled.get(), 1);

  // Ctrl-Break is only noted (the first event keeps the status), and an
  // unknown event is not taken.
  EXPECT_EQ(HandleConsoleEvent(CTRL_BREAK_EVENT), 1);
  EXPECT_EQ(InterruptExitStatus(), 129);
  EXPECT_EQ(HandleConsoleEvent(4), 0);
}

}  // namespace
}  // namespace veltra::cli
