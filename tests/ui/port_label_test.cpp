// SPDX-License-Identifier: MIT
// How the window's port list names a port: the short name in the box, the
// entries of the open list, and a typed name, on a fake /dev.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/fake_tree.h"
#include "ui/port_label.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using testing::FakeTree;

const std::string kById = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
const std::string kByPath = "pci-0000:00:14.0-usb-0:3:1.0-port0";

// A /dev with a USB adapter under both its links, a CDC device, a
// pseudo-terminal, a macOS callout node, and links that lead nowhere.
struct Dev : FakeTree {
  Dev() {
    Node("ttyUSB0");
    Node("ttyACM1");
    Node("cu.usbserial-A50285BI");
    fs::create_directories(dev() / "pts");
    Node("pts/3");
    Link("by-id", kById, "ttyUSB0");
    Link("by-path", kByPath, "ttyACM1");
    Link("by-id", "usb-gone-if00-port0", "ttyUSB9");  // unplugged, udev not yet done
    Link("by-id", "loop-a", "serial/by-id/loop-b");
    Link("by-id", "loop-b", "serial/by-id/loop-a");
    // A simulator's pseudo-terminal under a by-id style name outside /dev,
    // through a second link.
    fs::create_symlink(dev() / "pts" / "3", root() / "sim-pts");
    fs::create_symlink(root() / "sim-pts", root() / ("usb-Veltra_Sim-" + kById));
    std::ofstream(root() / "image.hex") << "\n";
  }
  std::string R(const std::string& rel) const { return (root() / rel).string(); }
};

TEST(PortLabel, TheBoxShowsTheNodeTheNameEndsAt) {
  Dev t;
  struct Case {
    std::string name, shown;
  } const cases[] = {
      {t.D("serial/by-id/" + kById), "ttyUSB0"},
      {t.D("serial/by-path/" + kByPath), "ttyACM1"},
      {t.D("ttyUSB0"), "ttyUSB0"},
      {t.D("pts/3"), "pts/3"},
      {t.R("usb-Veltra_Sim-" + kById), "pts/3"},
      {t.D("cu.usbserial-A50285BI"), "cu.usbserial-A50285BI"},
      {t.D("serial/by-id/usb-gone-if00-port0"), "ttyUSB9"},
      {t.D("ttyUSB7"), "ttyUSB7"},  // typed, not (yet) there
      {t.D("serial/by-id/loop-a"), "serial/by-id/loop-a"},
      {t.D("pts/../ttyACM1"), "ttyACM1"},
      // Outside /dev, or no path: as given.
      {t.R("image.hex"), t.R("image.hex")},
      {"COM3", "COM3"},
      {"", ""},
      // Network ports.
      {"rfc2217://192.168.1.20:2217", "192.168.1.20:2217"},
      {"socket://[fe80::1]:4000", "[fe80::1]:4000"},
      {"RFC2217://lab-bench-3:2217?logging=debug", "lab-bench-3:2217"},
      {"socket://lab-bench-3:7000/", "lab-bench-3:7000"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortPortName(c.name, t.dev().string()), c.shown) << c.name;
}

TEST(PortLabel, AnEntryShowsTheWholeNameThenWhatTellsItApart) {
  Dev t;
  const auto port = [](const std::string& name, const std::string& product) {
    PortInfo p;
    p.name = p.device = name;
    p.product = product;
    return p;
  };
  struct Case {
    PortInfo port;
    std::string entry;
  } const cases[] = {
      {port(t.D("serial/by-id/" + kById), "FT232R USB UART"),
       t.D("serial/by-id/" + kById) + " (ttyUSB0, FT232R USB UART)"},
      {port(t.D("serial/by-path/" + kByPath), ""), t.D("serial/by-path/" + kByPath) + " (ttyACM1)"},
      {port(t.D("ttyACM1"), "Pico"), t.D("ttyACM1") + " (Pico)"},
      {port(t.D("pts/3"), ""), t.D("pts/3")},
      {port("rfc2217://192.168.1.20:2217", ""), "rfc2217://192.168.1.20:2217"},
      {port("rfc2217://bench:2217?logging=debug", ""),
       "rfc2217://bench:2217?logging=debug (bench:2217)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PortEntryText(c.port, t.dev().string()), c.entry) << c.port.name;
}

TEST(PortLabel, WhatTheBoxShowsCanBeTypedBack) {
  Dev t;
  const std::string dev = t.dev().string();
  struct Case {
    std::string typed, port;
  } const cases[] = {
      {"ttyUSB1", t.D("ttyUSB1")},
      {"pts/4", t.D("pts/4")},
      {t.D("serial/by-id/" + kById), t.D("serial/by-id/" + kById)},
      {"./ttyV0", "./ttyV0"},
      {"../ttyV0", "../ttyV0"},
      {"socket://bench:7000", "socket://bench:7000"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TypedPortName(c.typed, dev), c.port) << c.typed;

  // Every short name leads back to the node it was made from.
  for (const std::string& name : {t.D("serial/by-id/" + kById), t.D("serial/by-path/" + kByPath),
                                  t.R("usb-Veltra_Sim-" + kById), t.D("cu.usbserial-A50285BI")})
    EXPECT_EQ(fs::canonical(TypedPortName(ShortPortName(name, dev), dev)), fs::canonical(name))
        << name;
}

}  // namespace
}  // namespace veltra
