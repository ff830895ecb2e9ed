// SPDX-License-Identifier: MIT
// What is known about one serial device present now, for lists that let a
// person (or a script) tell one adapter from another.
#pragma once

#include <string>
#include <vector>

namespace veltra {

// `s` in lower case, ASCII letters only: device IDs, VID:PID and COM names
// are compared without regard to case.
std::string Lower(std::string s);

struct PortInfo {
  // What the open takes, and so what --port and the window's list offer: a
  // name that stays with the adapter where the system gives one (Linux:
  // /dev/serial/by-id/..., else /dev/serial/by-path/...), else `device`.
  std::string name;
  std::string device;  // the node itself: /dev/ttyUSB0, /dev/cu.usbserial-1, COM3
  // USB identity, where the port sits on a USB device; "" otherwise. Four
  // lower-case hex digits each.
  std::string vid;
  std::string pid;
  std::string serial;
  std::string interfaceNumber;  // two hex digits, as the USB descriptor has it
  // Linux: the /dev/serial/by-path link to the node (the USB socket it is
  // plugged into), where udev made one; "" otherwise.
  std::string byPath;
  std::string manufacturer;
  std::string product;
  std::string driver;
  std::string friendlyName;  // Windows: the name the device manager shows
  // Linux: where sysfs shows the port's USB interface, bus and ports of its
  // way from the controller ("1-2:1.0", "1-1.3:1.1"): the socket it is
  // plugged into, also when udev made no by-path link; "" otherwise.
  std::string usbPlace;
};

// Fills vid, pid and serial from a Windows device instance or hardware ID
// ("USB\VID_1A86&PID_7523\5&2A3F0B&0&2", "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000").
// A last part made up by Windows (it holds '&') is no serial number. Leaves
// `info` alone where the ID names no USB device.
void ParseWindowsDeviceId(const std::string& id, PortInfo& info);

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

}  // namespace veltra
