// SPDX-License-Identifier: MIT
// Which serial devices are present now, by the names an opener takes. On a
// POSIX system they are found from the names in /dev and what sysfs tells
// about them, without opening any: an open raises DTR, and that line may
// drive someone else's hardware. On Windows they are the COM devices that
// kernel32 reports.
#pragma once

#include <string>
#include <vector>

#include "ports/port_info.h"

namespace veltra {

// The names alone, in the order a list shows them.
std::vector<std::string> ListPorts();

// The ports present now, in the order a list shows them. Reads what the
// system tells about its devices; opens none of them.
std::vector<PortInfo> ListPortInfo();

// Where the list comes from: the system, or (for the tests only) a fake
// /dev and sysfs tree below `testRoot` (its dev/ and sys/).
struct PortSource {
  std::string testRoot;
};

// The ports present, with what the system tells about each (on Windows the
// device manager's names too).
std::vector<PortInfo> ListPortsFrom(const PortSource& source);

#ifdef _WIN32
struct Kernel32Api;
// The COMn devices that `api` reports now, in numeric order.
std::vector<std::string> ListPorts(const Kernel32Api& api);
#endif

// Where the listing looks: the system's own places, or a tree made for a test.
struct PortRoots {
  std::string dev = "/dev";
  std::string sys = "/sys";  // "" when there is none (no sysfs)
};

// Which system's naming the tree follows. Apart from the #if, so that the
// macOS rules run on a Linux test machine too.
enum class PortFlavour {
  kLinux,  // ttyUSB*, ttyACM*, ... and sysfs; also any other POSIX system
  kMacOs,  // /dev/cu.* only
};

PortFlavour NativePortFlavour();

// Linux: every terminal with a device behind it (sysfs), every ttyUSB,
// ttyACM, ttyAMA and rfcomm node, and everything /dev/serial links to; a ttyS
// only when sysfs reports a UART in that slot (without the attribute it is
// left out, since only an open could tell). One entry per device, USB
// adapters first, then in natural order of the node's name.
std::vector<PortInfo> ListPortInfoIn(const PortRoots& roots, PortFlavour flavour);

// The names of ListPortInfoIn(), which is what the window's list offers.
std::vector<std::string> ListPortsIn(const PortRoots& roots, PortFlavour flavour);

// `ports` with `name` first (added if it is not there). An entry that is the
// same device under another name goes: the caller's spelling wins.
std::vector<PortInfo> WithPortFirst(std::vector<PortInfo> ports, const std::string& name);

// Orders names with digit runs compared as numbers: ttyUSB2 before ttyUSB10.
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace veltra
