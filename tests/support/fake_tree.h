// SPDX-License-Identifier: MIT
// A /dev and a /sys as the kernel and udev lay them out for serial ports,
// in a temporary folder: for the port list and the command line's tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace veltra::testing {

namespace fs = std::filesystem;

inline void WriteAttribute(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text << "\n";
}

class FakeTree {
 public:
  FakeTree() {
    // A name of its own: a process number is unique only within one
    // machine's namespace, and a folder under it may be left from before.
    std::string pattern = (fs::temp_directory_path() / "veltra-tree-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    fs::create_directories(dev());
    fs::create_directories(sys() / "class" / "tty");
  }
  ~FakeTree() { fs::remove_all(root_); }

  fs::path root() const { return root_; }
  fs::path dev() const { return root_ / "dev"; }
  fs::path sys() const { return root_ / "sys"; }

  void Node(const std::string& name) { std::ofstream(dev() / name).put('\0'); }

  struct Usb {
    std::string usbDevice;  // "1-2": where it is plugged in
    std::string vid, pid, serial, manufacturer, product, driver;
  };
  // A USB adapter behind `tty`: ttyUSB* below a usb-serial port device,
  // ttyACM* straight on the interface, as the two drivers register them.
  // `node` false leaves the /dev node to the caller.
  void UsbPort(const std::string& tty, const Usb& u, const std::string& interfaceNumber = "00",
               bool node = true) {
    if (node) Node(tty);
    const fs::path usb = sys() / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / u.usbDevice;
    WriteAttribute(usb / "idVendor", u.vid);
    WriteAttribute(usb / "idProduct", u.pid);
    if (!u.serial.empty()) WriteAttribute(usb / "serial", u.serial);
    WriteAttribute(usb / "manufacturer", u.manufacturer);
    WriteAttribute(usb / "product", u.product);
    const fs::path iface = usb / (u.usbDevice + ":1." + std::to_string(std::stoi(interfaceNumber)));
    WriteAttribute(iface / "bInterfaceNumber", interfaceNumber);
    const bool acm = tty.rfind("ttyACM", 0) == 0;
    const fs::path port = acm ? iface : iface / tty;
    fs::create_directories(port);
    const fs::path driver = sys() / "bus" / (acm ? "usb" : "usb-serial") / "drivers" / u.driver;
    fs::create_directories(driver);
    fs::create_directory_symlink(driver, port / "driver");
    TtyDevice(tty, port);
  }

  // A UART slot as newer kernels lay it out: the serial core's port and
  // controller devices below the one its driver took. `type` "" leaves out
  // the attribute (an older kernel).
  void Uart(const std::string& tty, const std::string& type) {
    Node(tty);
    const fs::path bus = sys() / "bus";
    const fs::path pnp = sys() / "devices" / "pnp0" / ("00:0" + tty.substr(4));
    const fs::path port = pnp / (pnp.filename().string() + ":0") /
                          (pnp.filename().string() + ":0.0");
    fs::create_directories(port);
    for (const auto& [dir, driver] :
         {std::pair{pnp, bus / "pnp" / "drivers" / "serial"},
          {port.parent_path(), bus / "serial-base" / "drivers" / "ctrl"},
          {port, bus / "serial-base" / "drivers" / "port"}}) {
      fs::create_directories(driver);
      fs::create_directory_symlink(driver, dir / "driver");
    }
    TtyDevice(tty, port);
    if (!type.empty()) WriteAttribute(sys() / "class" / "tty" / tty / "type", type);
  }

  void Link(const std::string& kind, const std::string& name, const std::string& tty) {
    fs::create_directories(dev() / "serial" / kind);
    fs::create_symlink("../../" + tty, dev() / "serial" / kind / name);
  }

  std::string D(const std::string& rel) const { return (dev() / rel).string(); }

 private:
  void TtyDevice(const std::string& tty, const fs::path& port) {
    fs::create_directories(sys() / "class" / "tty" / tty);
    fs::create_directory_symlink(port, sys() / "class" / "tty" / tty / "device");
  }
  fs::path root_;
};

}  // namespace veltra::testing
