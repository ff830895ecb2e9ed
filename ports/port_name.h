// SPDX-License-Identifier: MIT
// A port as a person named it (--port, the window's argument), told apart
// once: a device path or COM name, a usb: selector that stands for an
// adapter wherever it is plugged in, or a port over the network. Everything
// after the parse asks the value, never the text again.
#pragma once

#include <string>

#include "serial/net/net_name.h"

namespace veltra {

struct UsbSelector {
  std::string vid, pid;  // four lower-case hex digits
  std::string serial;    // "" = any
  friend bool operator==(const UsbSelector&, const UsbSelector&) = default;
};

enum class PortKind {
  kDevice,   // a path or a COM name, opened as it stands
  kUsb,      // usb:VID:PID[:SERIAL]
  kNetwork,  // rfc2217://HOST:PORT or socket://HOST:PORT
};

struct PortName {
  std::string given;  // as typed
  // What is opened for a device or a network name: `given`, but for a bare
  // node name on POSIX ("ttyUSB0": no '/', and a node of that name under
  // /dev), which stands for /dev/NAME as it does typed into the window. A
  // usb: selector is resolved later.
  std::string target;
  PortKind kind = PortKind::kDevice;
  UsbSelector usb;  // kUsb
  NetName net;      // kNetwork
  // Why `given` is not a well-formed name of its kind; empty when it is. A
  // usb: selector or network name that is not is still of its kind (never a
  // local device): whoever acts on it says why.
  std::string fault;

  bool IsUsb() const { return kind == PortKind::kUsb; }
  bool IsNetwork() const { return kind == PortKind::kNetwork; }
  // The bytes alone over TCP: no line settings, no modem lines.
  bool IsRawSocket() const { return IsNetwork() && IsRawSocketName(given); }
  // A name that stands for a node in this system's device tree.
  bool IsDevice() const { return kind == PortKind::kDevice; }
  friend bool operator==(const PortName&, const PortName&) = default;
};

// `text` told apart, by its scheme alone: "usb:" or a network scheme, in any
// case; anything else is a device. `dev` is where bare node names are
// looked for.
PortName ParsePortName(const std::string& text, const std::string& dev = "/dev");

bool IsUsbSelector(const std::string& value);

// "usb:0403:6001" or "usb:0403:6001:A50285BI"; false with the reason.
bool ParseUsbSelector(const std::string& value, UsbSelector& selector, std::string& error);

}  // namespace veltra
