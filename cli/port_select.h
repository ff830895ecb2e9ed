// SPDX-License-Identifier: MIT
// The command line's view of the ports present: the list it prints, the
// usb:VID:PID[:SERIAL] names it resolves, and the wait for a port that is
// yet to be plugged in.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "serial/port_info.h"

#ifndef _WIN32
#include "serial/port_list.h"
#endif

namespace veltra::cli {

// Where the list comes from: the system, or (for the tests only) a fake
// /dev and sysfs tree below `testRoot` (its dev/ and sys/).
struct PortSource {
  std::string testRoot;
};

// The ports present, with what the system tells about each (on Windows the
// device manager's names too).
std::vector<PortInfo> ListPortsFrom(const PortSource& source);

// One device of the Windows device manager's "Ports" class, as SetupAPI
// reports it.
struct DeviceRecord {
  std::string portName;      // "COM3", from the device's registry key
  std::string friendlyName;  // "USB Serial Port (COM3)"
  std::string manufacturer;  // "FTDI"
  std::string description;   // "USB Serial Port"
  std::string service;       // the driver: "FTDIBUS", "usbser"
  std::string instanceId;    // "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000"
};

// What the device manager knows, given to the ports of the same COM name
// (in any case); the other ports are left as they are.
void AddDeviceRecords(std::vector<PortInfo>& ports, const std::vector<DeviceRecord>& records);

struct UsbSelector {
  std::string vid, pid;  // four lower-case hex digits
  std::string serial;    // "" = any
};

bool IsUsbSelector(const std::string& value);

// "usb:0403:6001" or "usb:0403:6001:A50285BI"; false with the reason.
bool ParseUsbSelector(const std::string& value, UsbSelector& selector, std::string& error);

// The port that a --port value names: the value itself, or for a usb:
// selector the one port among `ports` with that identity. False with a
// message naming the candidates when none or several match.
bool ResolvePort(const std::string& value, const std::vector<PortInfo>& ports, std::string& name,
                 std::string& error);

enum class WaitOutcome { kPresent, kTimedOut, kCancelled };

// Waits up to `seconds` until the port that `value` names is there (for a
// usb: selector: until some port matches), looking a few times a second.
// `cancelled` is asked between looks.
WaitOutcome WaitForPort(const std::string& value, double seconds, const PortSource& source,
                        const std::function<bool()>& cancelled);

// One line per port, the name first: name, node, VID:PID, serial number,
// driver, then who made it and what it is ("-" where unknown). Every field
// but the last is one word, so that `cut`/`awk` and shell completion can take
// the name from the first one.
std::string PortListText(const std::vector<PortInfo>& ports);

// The same as a JSON array of objects, unknown fields null.
std::string PortListJson(const std::vector<PortInfo>& ports);

// --list-ports: the list on standard output (a note on standard error when
// there is none). Returns the exit status.
int PrintPortList(bool json, const PortSource& source);

enum class PortReady { kReady, kFailed, kCancelled };

// One --port value made ready for the open: waited for first when
// `waitSeconds` > 0, then resolved into `port`. A failure is explained on
// standard error.
PortReady PreparePort(const std::string& value, double waitSeconds, const PortSource& source,
                      const std::function<bool()>& cancelled, std::string& port);

}  // namespace veltra::cli
