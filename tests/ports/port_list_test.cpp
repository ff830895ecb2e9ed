// SPDX-License-Identifier: MIT
// The port list on fake /dev and sysfs trees: what each device shows, which
// name it goes by, and that listing opens no node.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ports/port_list.h"
#include "tests/support/fake_tree.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using testing::FakeTree;

// Watches every node of a /dev for being opened.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& dev) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(fd_, dev.c_str(), IN_OPEN);
  }
  ~OpenWatch() { close(fd_); }
  // The names of the nodes opened since the last call.
  std::vector<std::string> Opened() {
    std::vector<std::string> names;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        // The listing reads the folder itself; only its entries count.
        if (e->len > 0 && !(e->mask & IN_ISDIR)) names.emplace_back(e->name);
        p += sizeof(inotify_event) + e->len;
      }
    }
    return names;
  }

 private:
  int fd_;
};

std::vector<PortInfo> ListUnopened(const FakeTree& tree,
                                   PortFlavour flavour = PortFlavour::kLinux) {
  OpenWatch watch(tree.dev());
  std::vector<PortInfo> ports = ListPortInfoIn({tree.dev().string(), tree.sys().string()}, flavour);
  EXPECT_EQ(watch.Opened(), std::vector<std::string>{}) << "listing opened a port";
  return ports;
}

std::vector<std::string> Names(const std::vector<PortInfo>& ports) {
  std::vector<std::string> names;
  for (const PortInfo& p : ports) names.push_back(p.name);
  return names;
}

TEST(PortList, NaturalOrder) {
  const struct {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"ttyUSB2", "ttyUSB10", true}, {"ttyUSB10", "ttyUSB2", false},
      {"ttyUSB2", "ttyUSB2", false}, {"ttyACM9", "ttyUSB0", true},
      {"ttyS", "ttyS0", true},       {"ttyS9x", "ttyS10", true},
      {"ttyS007", "ttyS10", true},   {"a01", "a1", true},
      {"a1", "a01", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NaturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(PortList, TheWatchSeesAnOpen) {
  // Without this, an empty list of opened nodes would prove nothing.
  FakeTree tree;
  tree.Node("ttyS0");
  OpenWatch watch(tree.dev());
  std::ifstream(tree.dev() / "ttyS0").get();
  EXPECT_EQ(watch.Opened(), std::vector<std::string>{"ttyS0"});
}

TEST(PortList, UsbAdaptersShowWhoTheyAre) {
  FakeTree tree;
  tree.UsbPort("ttyUSB0",
               {"1-2", "0403", "6001", "A50285BI", "FTDI", "FT232R USB UART", "ftdi_sio"});
  tree.Link("by-id", "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "ttyUSB0");
  tree.Link("by-path", "pci-0000:00:14.0-usb-0:2:1.0-port0", "ttyUSB0");
  tree.UsbPort("ttyUSB1", {"1-3", "1A86", "7523", "", "", "USB Serial", "ch341-uart"});
  tree.Link("by-id", "usb-1a86_USB_Serial-if00-port0", "ttyUSB1");
  tree.UsbPort("ttyACM0", {"1-4", "2341", "0043", "75833353035351D02171",
                           "Arduino (www.arduino.cc)", "", "cdc_acm"});
  tree.Link("by-path", "pci-0000:00:14.0-usb-0:4:1.0", "ttyACM0");

  const std::vector<PortInfo> ports = ListUnopened(tree);
  ASSERT_EQ(ports.size(), 3u);
  const PortInfo& acm = ports[0];
  EXPECT_EQ(acm.name, tree.D("serial/by-path/pci-0000:00:14.0-usb-0:4:1.0"));
  EXPECT_EQ(acm.device, tree.D("ttyACM0"));
  EXPECT_EQ(acm.vid + ":" + acm.pid, "2341:0043");
  EXPECT_EQ(acm.serial, "75833353035351D02171");
  EXPECT_EQ(acm.manufacturer, "Arduino (www.arduino.cc)");
  EXPECT_EQ(acm.product, "");
  EXPECT_EQ(acm.driver, "cdc_acm");
  EXPECT_EQ(acm.usbPlace, "1-4:1.0");  // the interface itself is the port

  const PortInfo& ftdi = ports[1];
  EXPECT_EQ(ftdi.name, tree.D("serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"));
  EXPECT_EQ(ftdi.device, tree.D("ttyUSB0"));
  EXPECT_EQ(ftdi.vid + ":" + ftdi.pid, "0403:6001");
  EXPECT_EQ(ftdi.serial, "A50285BI");
  EXPECT_EQ(ftdi.manufacturer, "FTDI");
  EXPECT_EQ(ftdi.product, "FT232R USB UART");
  EXPECT_EQ(ftdi.driver, "ftdi_sio");
  EXPECT_EQ(ftdi.interfaceNumber, "00");
  EXPECT_EQ(ftdi.usbPlace, "1-2:1.0");  // below the interface

  const PortInfo& ch340 = ports[2];
  EXPECT_EQ(ch340.name, tree.D("serial/by-id/usb-1a86_USB_Serial-if00-port0"));
  EXPECT_EQ(ch340.vid + ":" + ch340.pid, "1a86:7523");  // lower case, as udev writes it
  EXPECT_EQ(ch340.serial, "");
  EXPECT_EQ(ch340.product, "USB Serial");
  EXPECT_EQ(ch340.driver, "ch341-uart");
  // No by-path link: the socket is still known, from sysfs.
  EXPECT_EQ(ch340.byPath, "");
  EXPECT_EQ(ch340.usbPlace, "1-3:1.0");
}

TEST(PortList, TwoIdenticalAdaptersGoByWhereTheyArePlugged) {
  // Two CH340s without serial numbers: udev gives both the same by-id name,
  // so one link is left, pointing at whichever came last.
  FakeTree tree;
  const FakeTree::Usb ch340{"", "1a86", "7523", "", "", "USB Serial", "ch341-uart"};
  FakeTree::Usb left = ch340, right = ch340;
  left.usbDevice = "1-1.1";
  right.usbDevice = "1-1.2";
  tree.UsbPort("ttyUSB0", left);
  tree.UsbPort("ttyUSB1", right);
  tree.Link("by-id", "usb-1a86_USB_Serial-if00-port0", "ttyUSB1");
  tree.Link("by-path", "pci-0000:00:14.0-usb-0:1.1:1.0-port0", "ttyUSB0");
  tree.Link("by-path", "pci-0000:00:14.0-usb-0:1.2:1.0-port0", "ttyUSB1");
  // A third, with its own serial number, keeps its by-id name.
  tree.UsbPort("ttyUSB2", {"1-3", "1a86", "7523", "5A3F0B", "", "USB Serial", "ch341-uart"});
  tree.Link("by-id", "usb-1a86_USB_Serial_5A3F0B-if00-port0", "ttyUSB2");
  tree.Link("by-path", "pci-0000:00:14.0-usb-0:3:1.0-port0", "ttyUSB2");

  EXPECT_EQ(
      Names(ListUnopened(tree)),
      (std::vector<std::string>{tree.D("serial/by-path/pci-0000:00:14.0-usb-0:1.1:1.0-port0"),
                                tree.D("serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0"),
                                tree.D("serial/by-id/usb-1a86_USB_Serial_5A3F0B-if00-port0")}));
}

TEST(PortList, TheTwoPortsOfOneChipKeepTheirOwnNames) {
  // A dual adapter: one serial number, two interfaces, two by-id links.
  FakeTree tree;
  const FakeTree::Usb ft2232{"1-2", "0403", "6010", "FT5ZV9", "FTDI", "Dual RS232", "ftdi_sio"};
  tree.UsbPort("ttyUSB0", ft2232, "00");
  tree.UsbPort("ttyUSB1", ft2232, "01");
  tree.Link("by-id", "usb-FTDI_Dual_RS232_FT5ZV9-if00-port0", "ttyUSB0");
  tree.Link("by-id", "usb-FTDI_Dual_RS232_FT5ZV9-if01-port0", "ttyUSB1");
  EXPECT_EQ(
      Names(ListUnopened(tree)),
      (std::vector<std::string>{tree.D("serial/by-id/usb-FTDI_Dual_RS232_FT5ZV9-if00-port0"),
                                tree.D("serial/by-id/usb-FTDI_Dual_RS232_FT5ZV9-if01-port0")}));
}

TEST(PortList, PicksRealSerialDevicesOnceEachInOrder) {
  FakeTree tree;
  for (const char* n : {"ttyUSB10", "ttyUSB2", "ttyAMA1", "rfcomm0", "tty0", "ttyprintk", "ttyUSB",
                        "ttyUSBx", "console", "null", "ttymxc0", "ttyXRUSB0"})
    tree.Node(n);
  tree.Link("by-id", "usb-Maker_B-if00", "ttyUSB10");
  tree.Link("by-path", "platform-usb-0:1:1.0", "ttyUSB10");
  // A node found through its udev link alone, one through sysfs alone.
  tree.Link("by-id", "usb-Exar_XR21V1410-if00", "ttyXRUSB0");
  fs::create_directories(tree.sys() / "class" / "tty" / "ttymxc0" / "device");
  fs::create_directories(tree.sys() / "class" / "tty" / "tty0");  // virtual: no device
  // A second /dev name for a node listed already.
  fs::create_symlink("ttyUSB2", tree.dev() / "ttyUSB1");
  // ttyS0 has a UART, ttyS1 is an empty slot, ttyS2 cannot tell without
  // being opened and is left out.
  tree.Uart("ttyS0", "4");
  tree.Uart("ttyS1", "0");
  tree.Uart("ttyS2", "");

  const std::vector<PortInfo> ports = ListUnopened(tree);
  EXPECT_EQ(ports.back().driver, "serial");
  EXPECT_EQ(Names(ports), (std::vector<std::string>{
                              tree.D("ttyUSB2"),
                              tree.D("serial/by-id/usb-Maker_B-if00"),
                              tree.D("ttyAMA1"),
                              tree.D("serial/by-id/usb-Exar_XR21V1410-if00"),
                              tree.D("ttymxc0"),
                              tree.D("rfcomm0"),
                              tree.D("ttyS0"),
                          }));
}

TEST(PortList, WithoutSysfsNoSlotIsGuessed) {
  FakeTree tree;
  tree.Node("ttyS0");
  tree.Node("ttyUSB0");
  EXPECT_EQ(Names(ListPortInfoIn({tree.dev().string(), ""}, PortFlavour::kLinux)),
            std::vector<std::string>{tree.D("ttyUSB0")});
}

TEST(PortList, MacOsListsTheCalloutNodesThatArePorts) {
  FakeTree tree;
  for (const char* n : {"cu.usbserial-A50285BI", "tty.usbserial-A50285BI", "cu.usbmodem1101",
                        "cu.wchusbserial10", "cu.wchusbserial9", "cu.Bluetooth-Incoming-Port",
                        "tty.Bluetooth-Incoming-Port", "cu.debug-console", "ttyUSB0", "console"})
    tree.Node(n);
  EXPECT_EQ(Names(ListUnopened(tree, PortFlavour::kMacOs)),
            (std::vector<std::string>{tree.D("cu.usbmodem1101"), tree.D("cu.usbserial-A50285BI"),
                                      tree.D("cu.wchusbserial9"), tree.D("cu.wchusbserial10")}));
}

TEST(PortList, APortNamedByTheUserComesFirstAndOnce) {
  FakeTree tree;
  tree.UsbPort("ttyUSB0",
               {"1-2", "0403", "6001", "A50285BI", "FTDI", "FT232R USB UART", "ftdi_sio"});
  tree.Link("by-id", "usb-FTDI-if00-port0", "ttyUSB0");
  tree.Node("ttyACM0");
  const std::vector<PortInfo> listed = ListPortInfoIn({tree.dev().string(), tree.sys().string()},
                                                      PortFlavour::kLinux);
  const std::string byId = tree.D("serial/by-id/usb-FTDI-if00-port0");

  const struct {
    std::string given;
    std::vector<std::string> names;
    std::string product;  // of the first entry
  } cases[] = {
      // Another name of a listed device replaces it and keeps what is known.
      {tree.D("ttyUSB0"), {tree.D("ttyUSB0"), tree.D("ttyACM0")}, "FT232R USB UART"},
      {byId, {byId, tree.D("ttyACM0")}, "FT232R USB UART"},
      {tree.D("ttyACM0"), {tree.D("ttyACM0"), byId}, ""},
      {"/dev/pts/7", {"/dev/pts/7", tree.D("ttyACM0"), byId}, ""},
  };
  for (const auto& c : cases) {
    const std::vector<PortInfo> got = WithPortFirst(listed, c.given);
    EXPECT_EQ(Names(got), c.names) << c.given;
    EXPECT_EQ(got.front().product, c.product) << c.given;
  }
}

TEST(PortList, WindowsDeviceIds) {
  const struct {
    const char* id;
    const char* vid;
    const char* pid;
    const char* serial;
    const char* iface;
  } cases[] = {
      {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "0403", "6001", "A50285BIA", ""},
      {"USB\\VID_2341&PID_0043\\75833353035351D02171", "2341", "0043", "75833353035351D02171", ""},
      {"USB\\VID_1A86&PID_7523\\5&2A3F0B&0&2", "1a86", "7523", "", ""},
      {"USB\\VID_10C4&PID_EA60&MI_01\\6&1B2C3D&0&0001", "10c4", "ea60", "", "01"},
      {"usb\\vid_067b&pid_2303\\abc", "067b", "2303", "abc", ""},
      {"ACPI\\PNP0501\\1", "", "", "", ""},
      {"USB\\VID_12&PID_3456\\X", "", "", "", ""},
  };
  for (const auto& c : cases) {
    PortInfo info;
    ParseWindowsDeviceId(c.id, info);
    EXPECT_EQ(info.vid, c.vid) << c.id;
    EXPECT_EQ(info.pid, c.pid) << c.id;
    EXPECT_EQ(info.serial, c.serial) << c.id;
    EXPECT_EQ(info.interfaceNumber, c.iface) << c.id;
  }
}

}  // namespace
}  // namespace veltra
