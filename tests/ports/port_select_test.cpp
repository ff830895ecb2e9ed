// SPDX-License-Identifier: MIT
// The command line's port names: usb: selectors and the list it prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/fake_tree.h"
#include "tests/support/test_dir.h"

#include "cli/ports.h"

namespace veltra::cli {
namespace {

// Builds a port whose name and device are the same path, as a by-id or by-path link is listed; an
// empty VID, PID or serial stands for a port without that identity.
PortInfo Usb(const std::string& name, const std::string& vid, const std::string& pid,
             const std::string& serial) {
  PortInfo p;
  p.name = name;
  p.device = name;
  p.vid = vid;
  p.pid = pid;
  p.serial = serial;
  return p;
}

// Two adapters share 0403:6001 and differ only by serial, two share 1a86:7523 with no serial at
// all, and one port has no USB identity, so each way a selector can match none, one or several
// ports is reachable.
const std::vector<PortInfo> kDesk = {
    Usb("/dev/serial/by-id/ftdi-A50285BI", "0403", "6001", "A50285BI"),
    Usb("/dev/serial/by-id/ftdi-FT9XYZ", "0403", "6001", "FT9XYZ"),
    Usb("/dev/serial/by-path/usb-0:1.1", "1a86", "7523", ""),
    Usb("/dev/serial/by-path/usb-0:1.2", "1a86", "7523", ""),
    Usb("/dev/ttyS0", "", "", ""),
};

TEST(PortName, IsToldApartOnceByItsScheme) {
  struct Case {
    const char* text;
    PortKind kind;
    bool wellFormed;
    bool rawSocket;
  };
  for (const Case& c : {
           Case{"/dev/ttyUSB0", PortKind::kDevice, true, false},
           Case{"COM3", PortKind::kDevice, true, false},
           Case{"usb:0403:6001", PortKind::kUsb, true, false},
           Case{"usb:403:6001:A50285BI", PortKind::kUsb, true, false},
           Case{"usb:0403", PortKind::kUsb, false, false},
           Case{"usb:xyz:6001", PortKind::kUsb, false, false},
           Case{"rfc2217://device-host:2000", PortKind::kNetwork, true, false},
           Case{"RFC2217://[::1]:2000", PortKind::kNetwork, true, false},
           Case{"socket://10.0.0.7:4001", PortKind::kNetwork, true, true},
           Case{"socket://no-port", PortKind::kNetwork, false, true},
       }) {
    SCOPED_TRACE(c.text);
    const PortName name = ParsePortName(c.text);
    EXPECT_EQ(name.given, c.text);
    EXPECT_EQ(name.kind, c.kind);
    // The fault text is printed on failure so a wrong verdict shows its reason.
    EXPECT_EQ(name.fault.empty(), c.wellFormed) << name.fault;
    EXPECT_EQ(name.IsRawSocket(), c.rawSocket);
  }
  // A three-digit VID is kept padded to four digits, "403" becoming "0403", while the serial keeps
  // its case.
  const PortName usb = ParsePortName("usb:403:6001:A50285BI");
  EXPECT_EQ(usb.usb.vid, "0403");
  EXPECT_EQ(usb.usb.serial, "A50285BI");
  const PortName net = ParsePortName("rfc2217://device-host:2000");
  EXPECT_EQ(net.net.host, "device-host");
  EXPECT_EQ(net.net.port, "2000");
}

// A node's bare name, as the window's closed list shows it, stands for the
// node when there is one; anything else stands as typed.
TEST(PortSelect, ABareNodeNameStandsForTheNode) {
  // A small device directory with one node and one pseudo-terminal; passing it to ParsePortName
  // lets a bare name be looked up there.
  const std::filesystem::path dev = std::filesystem::path(veltra::testing::TestPath("bare-dev"));
  std::filesystem::create_directories(dev / "pts");
  std::ofstream(dev / "ttyUSB0").put('x');
  std::ofstream(dev / "pts" / "3").put('x');
  const std::string node = (dev / "ttyUSB0").generic_string();
  const std::string pts = (dev / "pts" / "3").generic_string();
  // Only a name naming an existing entry directly under the directory is rewritten to its full
  // path; a missing node, a path through "..", another subdirectory, an absolute path, a COM name
  // and usb: or network names keep the typed text as target, even when a host happens to read
  // "ttyUSB0".
  const struct {
    std::string text, target;
  } cases[] = {
#ifndef _WIN32
      {"ttyUSB0", node},
      {"pts/3", pts},  // as the window's list shows a pseudo-terminal
#else
      {"ttyUSB0", "ttyUSB0"},
      {"pts/3", "pts/3"},
#endif
      {"ttyUSB7", "ttyUSB7"},  // no such node: the open will say so by this name
      {"pts/9", "pts/9"},
      {"pts/../ttyUSB0", "pts/../ttyUSB0"},  // a path, relative to here
      {"serial/ttyUSB0", "serial/ttyUSB0"},
      {node, node},
      {"COM3", "COM3"},
      {"usb:0403:6001", "usb:0403:6001"},
      {"rfc2217://ttyUSB0:2000", "rfc2217://ttyUSB0:2000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // given always holds the typed text, for messages, while target is what gets opened.
    const PortName name = ParsePortName(c.text, dev.string());
    EXPECT_EQ(name.given, c.text);
    EXPECT_EQ(name.target, c.target);
  }
}

TEST(PortSelect, ResolvesToTheOneMatchingPort) {
  const struct {
    std::string value;
    std::string name;  // "" = refused
    std::vector<std::string> inError;
  } cases[] = {
      {"/dev/ttyS0", "/dev/ttyS0", {}},
      {"COM3", "COM3", {}},
      {"usb:0403:6001:A50285BI", "/dev/serial/by-id/ftdi-A50285BI", {}},
      {"usb:403:6001:a50285bi", "/dev/serial/by-id/ftdi-A50285BI", {}},  // case, short VID
      {"usb:0403:6001",
       "",
       {"matches 2 ports", "/dev/serial/by-id/ftdi-A50285BI (0403:6001 A50285BI)",
        "/dev/serial/by-id/ftdi-FT9XYZ (0403:6001 FT9XYZ)", "serial number"}},
      {"usb:1A86:7523", "", {"matches 2 ports", "usb-0:1.1 (1a86:7523)", "usb-0:1.2"}},
      {"usb:0403:6001:NOPE",
       "",
       {"no port matches usb:0403:6001:NOPE", "ftdi-A50285BI", "ftdi-FT9XYZ", "usb-0:1.1"}},
      {"usb:0403:6015", "", {"no port matches"}},
      {"usb:0403", "", {"expected usb:VID:PID"}},
      {"usb:0403:60x1", "", {"expected usb:VID:PID"}},
      {"usb:04030:6001", "", {"expected usb:VID:PID"}},
      {"usb:0403:6001:", "", {"expected usb:VID:PID"}},
  };
  for (const auto& c : cases) {
    // A non-empty start value makes a success that never writes the name fail the comparison
    // below.
    std::string name = "unchanged";
    std::string error;
    const bool ok = ResolvePort(ParsePortName(c.value), kDesk, name, error);
    EXPECT_EQ(ok, !c.name.empty()) << c.value << ": " << error;
    if (ok) {
      EXPECT_EQ(name, c.name) << c.value;
    }
    // Each listed fragment must appear somewhere in the error: ambiguous matches name every
    // candidate with its identity, and no match lists the USB ports present.
    for (const std::string& part : c.inError)
      EXPECT_NE(error.find(part), std::string::npos) << c.value << ": " << error;
  }

  // With no USB port at all the message says so instead of listing candidates.
  std::string name, error;
  EXPECT_FALSE(
      ResolvePort(ParsePortName("usb:0403:6001"), {Usb("/dev/ttyS0", "", "", "")}, name, error));
  EXPECT_NE(error.find("no USB serial port is present"), std::string::npos) << error;
}

TEST(PortSelect, EachLineStartsWithTheNameAndKeepsItsColumns) {
  // The serial holds a space and an escape byte and the product a newline, to check that one port
  // still gives one line and fixed columns.
  PortInfo ftdi = Usb("/dev/serial/by-id/usb-FTDI-if00-port0", "0403", "6001", "A5 0\x1b[2J");
  ftdi.device = "/dev/ttyUSB0";
  ftdi.manufacturer = "FTDI";
  ftdi.product = "FT232R USB UART\nX";
  ftdi.driver = "ftdi_sio";
  PortInfo com;
  com.name = com.device = "COM3";
  com.friendlyName = "USB Serial Port (COM3)";
  com.manufacturer = "FTDI";
  PortInfo bare;
  bare.name = bare.device = "/dev/ttyS0";

  // Each line is split on whitespace: the first five words are name, device, VID:PID, serial and
  // driver, and the description follows.
  const std::string text = PortListText({ftdi, com, bare});
  std::istringstream lines(text);
  std::vector<std::vector<std::string>> fields;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    fields.emplace_back();
    for (std::string w; words >> w;) fields.back().push_back(w);
  }
  ASSERT_EQ(fields.size(), 3u) << text;
  // Inside a column a space becomes "_" and a control byte "?"; an absent value prints as "-".
  const std::vector<std::string> first5[] = {
      {"/dev/serial/by-id/usb-FTDI-if00-port0", "/dev/ttyUSB0", "0403:6001", "A5_0?[2J",
       "ftdi_sio"},
      {"COM3", "COM3", "-", "-", "-"},
      {"/dev/ttyS0", "/dev/ttyS0", "-", "-", "-"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_GE(fields[i].size(), 6u) << text;
    EXPECT_EQ(std::vector<std::string>(fields[i].begin(), fields[i].begin() + 5), first5[i])
        << text;
  }
  // The description is manufacturer and product joined by a space, keeping inner spaces but
  // turning the newline into "?"; a COM port shows its friendly name.
  EXPECT_NE(text.find("FTDI FT232R USB UART?X\n"), std::string::npos) << text;
  EXPECT_NE(text.find("USB Serial Port (COM3)\n"), std::string::npos) << text;
  // An empty list prints nothing, not even a header.
  EXPECT_EQ(PortListText({}), "");
}

TEST(PortSelect, JsonKeepsTheTextsExactAndValid) {
  PortInfo p = Usb("/dev/serial/by-id/x", "0403", "6001", "A\"B\\C");
  p.device = "/dev/ttyUSB0";
  p.product = "Caf\xc3\xa9 \x01 \xff end";
  EXPECT_EQ(PortListJson({p}),
            "[\n  {\"name\":\"/dev/serial/by-id/x\",\"device\":\"/dev/ttyUSB0\",\"vid\":\"0403\","
            "\"pid\":\"6001\",\"serial\":\"A\\\"B\\\\C\",\"interface\":null,"
            "\"manufacturer\":null,\"product\":\"Caf\xc3\xa9 \\u0001 \xef\xbf\xbd end\","
            "\"driver\":null,\"friendly_name\":null}\n]\n");
  EXPECT_EQ(PortListJson({}), "[]\n");
}

// Timeouts are in seconds; a port already present returns at once, and the cancel callback is
// asked while the wait goes on, ending it as kCancelled when it first returns true.
TEST(PortSelect, WaitsForAPortOrASelectorToAppear) {
  testing::FakeTree tree;
  const PortSource source{tree.root().string()};
  const auto never = [] { return false; };
  tree.Node("ttyACM0");
  EXPECT_EQ(WaitForPort(ParsePortName(tree.D("ttyACM0")), 30, source, never),
            WaitOutcome::kPresent);
  EXPECT_EQ(WaitForPort(ParsePortName(tree.D("ttyUSB0")), 0.3, source, never),
            WaitOutcome::kTimedOut);
  int looks = 0;
  EXPECT_EQ(
      WaitForPort(ParsePortName(tree.D("ttyUSB0")), 30, source, [&looks] { return ++looks == 3; }),
      WaitOutcome::kCancelled);

  // An adapter plugged in while the wait runs, found by its identity.
  std::thread plug([&tree] {
    // The adapter appears only after the wait below has started, so it must be found by looking
    // again.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    tree.UsbPort("ttyUSB0",
                 {"1-2", "0403", "6001", "A50285BI", "FTDI", "FT232R USB UART", "ftdi_sio"});
  });
  EXPECT_EQ(WaitForPort(ParsePortName("usb:0403:6001:A50285BI"), 30, source, never),
            WaitOutcome::kPresent);
  plug.join();
  // The plugged adapter's serial differs, so this selector never matches.
  EXPECT_EQ(WaitForPort(ParsePortName("usb:0403:6001:OTHER"), 0.3, source, never),
            WaitOutcome::kTimedOut);
}

// Records are matched to ports by COM name without regard to case; LPT1 and COM7 have no port and
// are dropped, and COM1 with no record stays blank.
TEST(PortSelect, TheDeviceManagersNamesGoToTheirComPorts) {
  std::vector<PortInfo> ports(3);
  for (std::size_t i = 0; i < ports.size(); ++i)
    ports[i].name = ports[i].device = "COM" + std::to_string(i + 1);
  AddDeviceRecords(ports, {
                              {"com3", "USB Serial Port (COM3)", "FTDI", "USB Serial Port",
                               "FTDIBUS", "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000"},
                              {"COM2", "USB-SERIAL CH340 (COM2)", "wch.cn", "USB-SERIAL CH340",
                               "CH341SER_A64", "USB\\VID_1A86&PID_7523\\5&2A3F0B&0&2"},
                              {"LPT1", "Printer Port (LPT1)", "(Standard port types)", "",
                               "Parport", "ACPI\\PNP0400\\1"},
                              {"COM7", "Gone (COM7)", "", "", "", ""},
                          });
  EXPECT_EQ(ports[0].friendlyName, "");  // COM1: not in the device manager's list
  EXPECT_EQ(ports[0].vid, "");
  EXPECT_EQ(ports[1].friendlyName, "USB-SERIAL CH340 (COM2)");
  // The VID and PID come from the instance ID, in the USB\VID_&PID_ form or the FTDIBUS form with
  // "+" separators, and are lowered, "1A86" becoming "1a86".
  EXPECT_EQ(ports[1].vid + ":" + ports[1].pid, "1a86:7523");
  EXPECT_EQ(ports[1].serial, "");
  EXPECT_EQ(ports[1].driver, "CH341SER_A64");
  EXPECT_EQ(ports[2].name, "COM3");
  EXPECT_EQ(ports[2].friendlyName, "USB Serial Port (COM3)");
  EXPECT_EQ(ports[2].manufacturer, "FTDI");
  EXPECT_EQ(ports[2].product, "USB Serial Port");
  // In the FTDIBUS form the text after the second "+" is the serial.
  EXPECT_EQ(ports[2].vid + ":" + ports[2].pid + " " + ports[2].serial, "0403:6001 A50285BIA");
  std::string name, error;
  // After the records are added, COM3 is the only port with 0403:6001, so the selector resolves to
  // it.
  EXPECT_TRUE(ResolvePort(ParsePortName("usb:0403:6001"), ports, name, error)) << error;
  EXPECT_EQ(name, "COM3");
}

}  // namespace
}  // namespace veltra::cli
