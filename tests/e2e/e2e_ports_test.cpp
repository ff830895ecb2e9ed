// SPDX-License-Identifier: MIT
// The command line finding its port: waiting for one that is plugged in
// later, and picking a USB adapter by its identity on a fake tree.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "tests/support/cli_paths.h"
#include "tests/support/fake_tree.h"
#include "tests/support/process.h"

namespace veltra::testing {
namespace {

// The simulated device, reachable at `link` too; false if it did not start.
bool StartSim(Child& sim, const std::string& link) {
  sim = Child::Start(
      {kSim, "--compare", kImage, "--timeout-s", "30", "--link", link, "--write-times", "instant"});
  return sim.ReadUntil("\n", 5000);
}

TEST(PortsEndToEnd, WaitPortWritesIntoADevicePluggedInLater) {
  FakeTree tree;
  const std::string port = (tree.root() / "adapter").string();
  Child cli = Child::Start({kCli, "--port", port, "--wait-port", "20"});
  // Two seconds of its wait, reading all it prints meanwhile.
  EXPECT_FALSE(cli.ReadUntil("\x01never", 2000));
  int status = 0;
  ASSERT_EQ(waitpid(cli.pid, &status, WNOHANG), 0) << "gave up before the port came";
  // Nothing went to the port's name while it was not there: no file made
  // there to write into, no Write begun.
  std::error_code error;
  EXPECT_EQ(std::filesystem::symlink_status(port, error).type(),
            std::filesystem::file_type::not_found);
  EXPECT_EQ(cli.outText, "");
  EXPECT_EQ(cli.errText.find("Reset"), std::string::npos) << cli.errText;

  Child sim;
  ASSERT_TRUE(StartSim(sim, port)) << sim.errText;
  ASSERT_TRUE(cli.Wait(30000)) << cli.outText << cli.errText;
  ASSERT_TRUE(sim.Wait(10000));
  EXPECT_EQ(cli.status, 0) << cli.outText << cli.errText;
  EXPECT_NE(cli.outText.find(kAllOk + "\n"), std::string::npos) << cli.outText;
  EXPECT_EQ(sim.status, 0) << sim.errText;  // the end seen, memory equal to the image
}

TEST(PortsEndToEnd, WaitPortGivesUpWithAReason) {
  FakeTree tree;
  const std::string port = (tree.root() / "never").string();
  Child cli = Child::Start({kCli, "--port", port, "--wait-port", "0.6"});
  ASSERT_TRUE(cli.Wait(10000));
  EXPECT_EQ(cli.status, 3);  // the port could not be opened
  EXPECT_NE(cli.errText.find(port + " did not appear (waited 0.6 s)"), std::string::npos)
      << cli.errText;
  EXPECT_EQ(cli.outText.find("Reset"), std::string::npos) << cli.outText;
}

// Two FTDI adapters of one kind: the simulated device behind the first.
struct TwoAdapters {
  FakeTree tree;
  Child sim;

  bool Start() {
    const FakeTree::Usb ftdi{"1-2",     "0403", "6001", "A50285BI", "FTDI", "FT232R USB UART",
                             "ftdi_sio"};
    FakeTree::Usb other = ftdi;
    other.usbDevice = "1-3";
    other.serial = "FT9XYZ";
    tree.UsbPort("ttyUSB0", ftdi, "00", false);
    tree.UsbPort("ttyUSB1", other);
    tree.Link("by-id", "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "ttyUSB0");
    tree.Link("by-id", "usb-FTDI_FT232R_USB_UART_FT9XYZ-if00-port0", "ttyUSB1");
    return StartSim(sim, tree.D("ttyUSB0"));
  }
  Child Cli(std::vector<std::string> args) {
    args.insert(args.begin(), {kCli, "--test-root", tree.root().string()});
    return Child::Start(args);
  }
};

TEST(PortsEndToEnd, UsbSelectorPicksTheAdapterWithThatSerialNumber) {
  TwoAdapters desk;
  ASSERT_TRUE(desk.Start()) << desk.sim.errText;

  Child list = desk.Cli({"--list-ports"});
  ASSERT_TRUE(list.Wait(10000));
  EXPECT_EQ(list.status, 0);
  const std::string byId = desk.tree.D("serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
  EXPECT_EQ(list.outText.rfind(byId + "  " + desk.tree.D("ttyUSB0") + "  0403:6001  A50285BI  ", 0),
            0u)
      << list.outText;

  // Both match without the serial number: refused, naming both, nothing sent.
  Child ambiguous = desk.Cli({"--port", "usb:0403:6001"});
  ASSERT_TRUE(ambiguous.Wait(10000));
  EXPECT_EQ(ambiguous.status, 3);
  EXPECT_NE(ambiguous.errText.find("usb:0403:6001 matches 2 ports: " + byId), std::string::npos)
      << ambiguous.errText;
  EXPECT_NE(ambiguous.errText.find("FT9XYZ"), std::string::npos) << ambiguous.errText;
  EXPECT_EQ(ambiguous.outText, "");

  Child cli = desk.Cli({"--port", "usb:0403:6001:a50285bi"});
  ASSERT_TRUE(cli.Wait(30000)) << cli.outText << cli.errText;
  ASSERT_TRUE(desk.sim.Wait(10000));
  EXPECT_EQ(cli.status, 0) << cli.outText << cli.errText;
  EXPECT_NE(cli.outText.find(kAllOk + "\n"), std::string::npos) << cli.outText;
  EXPECT_EQ(desk.sim.status, 0) << desk.sim.errText;
}

}  // namespace
}  // namespace veltra::testing
