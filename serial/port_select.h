// SPDX-License-Identifier: MIT
// Choosing a port among those present: the usb:VID:PID[:SERIAL] names that
// stand for a device wherever it is plugged in, and the wait for a port that
// is yet to be plugged in. The command line and the window share them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "serial/port_info.h"

#ifndef _WIN32
#include "serial/port_list.h"
#endif

namespace veltra {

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

}  // namespace veltra
