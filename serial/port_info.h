// SPDX-License-Identifier: MIT
// What is known about one serial device present now, for lists that let a
// person (or a script) tell one adapter from another.
#pragma once

#include <string>
#include <vector>

namespace veltra {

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
  std::string manufacturer;
  std::string product;
  std::string driver;
  std::string friendlyName;  // Windows: the name the device manager shows
};

// The ports present now, in the order a list shows them. Reads what the
// system tells about its devices; opens none of them.
std::vector<PortInfo> ListPortInfo();

// Fills vid, pid and serial from a Windows device instance or hardware ID
// ("USB\VID_1A86&PID_7523\5&2A3F0B&0&2", "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000").
// A last part made up by Windows (it holds '&') is no serial number. Leaves
// `info` alone where the ID names no USB device.
void ParseWindowsDeviceId(const std::string& id, PortInfo& info);

}  // namespace veltra
