// The command line's port names: usb: selectors and the list it prints.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/port_select.h"

namespace veltra::cli {
namespace {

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

const std::vector<PortInfo> kDesk = {
    Usb("/dev/serial/by-id/ftdi-A50285BI", "0403", "6001", "A50285BI"),
    Usb("/dev/serial/by-id/ftdi-FT9XYZ", "0403", "6001", "FT9XYZ"),
    Usb("/dev/serial/by-path/usb-0:1.1", "1a86", "7523", ""),
    Usb("/dev/serial/by-path/usb-0:1.2", "1a86", "7523", ""),
    Usb("/dev/ttyS0", "", "", ""),
};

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
    std::string name = "unchanged";
    std::string error;
    const bool ok = ResolvePort(c.value, kDesk, name, error);
    EXPECT_EQ(ok, !c.name.empty()) << c.value << ": " << error;
    if (ok) {
      EXPECT_EQ(name, c.name) << c.value;
    }
    for (const std::string& part : c.inError)
      EXPECT_NE(error.find(part), std::string::npos) << c.value << ": " << error;
  }

  std::string name, error;
  EXPECT_FALSE(ResolvePort("usb:0403:6001", {Usb("/dev/ttyS0", "", "", "")}, name, error));
  EXPECT_NE(error.find("no USB serial port is present"), std::string::npos) << error;
}

TEST(PortSelect, EachLineStartsWithTheNameAndKeepsItsColumns) {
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

  const std::string text = PortListText({ftdi, com, bare});
  std::istringstream lines(text);
  std::vector<std::vector<std::string>> fields;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    fields.emplace_back();
    for (std::string w; words >> w;) fields.back().push_back(w);
  }
  ASSERT_EQ(fields.size(), 3u) << text;
  const std::vector<std::string> first5[] = {
      {"/dev/serial/by-id/usb-FTDI-if00-port0", "/dev/ttyUSB0", "0403:6001", "A5_0?[2J", "ftdi_sio"},
      {"COM3", "COM3", "-", "-", "-"},
      {"/dev/ttyS0", "/dev/ttyS0", "-", "-", "-"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_GE(fields[i].size(), 6u) << text;
    EXPECT_EQ(std::vector<std::string>(fields[i].begin(), fields[i].begin() + 5), first5[i]) << text;
  }
  EXPECT_NE(text.find("FTDI FT232R USB UART?X\n"), std::string::npos) << text;
  EXPECT_NE(text.find("USB Serial Port (COM3)\n"), std::string::npos) << text;
  EXPECT_EQ(PortListText({}), "");
}

TEST(PortSelect, JsonKeepsTheTextsExactAndValid) {
  PortInfo p = Usb("/dev/serial/by-id/x", "0403", "6001", "A\"B\\C");
  p.device = "/dev/ttyUSB0";
  p.product = "Caf\xc3\xa9 \x01 \xff end";
  EXPECT_EQ(PortListJson({p}),
            "[\n  {\"name\": \"/dev/serial/by-id/x\", \"device\": \"/dev/ttyUSB0\", \"vid\": \"0403\", "
            "\"pid\": \"6001\", \"serial\": \"A\\\"B\\\\C\", \"interface\": null, "
            "\"manufacturer\": null, \"product\": \"Caf\xc3\xa9 \\u0001 \\ufffd end\", "
            "\"driver\": null, \"friendly_name\": null}\n]\n");
  EXPECT_EQ(PortListJson({}), "[]\n");
}

}  // namespace
}  // namespace veltra::cli
