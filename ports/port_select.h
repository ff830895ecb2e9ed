// SPDX-License-Identifier: MIT
// Choosing a port among those present: the usb:VID:PID[:SERIAL] names that
// stand for a device wherever it is plugged in, and the wait for a port that
// is yet to be plugged in. The command line and the window share them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ports/port_list.h"
#include "ports/port_name.h"

namespace veltra {

// The port that a --port value names: the value itself, or for a usb:
// selector the one port among `ports` with that identity. False with a
// message naming the candidates when none or several match.
bool ResolvePort(const PortName& value, const std::vector<PortInfo>& ports, std::string& name,
                 std::string& error);

enum class WaitOutcome { kPresent, kTimedOut, kCancelled };

// Waits up to `seconds` until the port that `value` names is there (for a
// usb: selector: until some port matches), looking a few times a second.
// `cancelled` is asked between looks.
WaitOutcome WaitForPort(const PortName& value, double seconds, const PortSource& source,
                        const std::function<bool()>& cancelled);

// What tells one device from another behind a port name: for a USB port
// its VID, PID and serial number, or where it has none the USB socket it is
// plugged into. Empty (`Known()` false) for a port without USB identity.
struct PortIdentity {
  std::string vid, pid, serial;
  // The socket as people read it: the by-path link's name where udev made
  // one, else the place sysfs shows ("usb 1-2:1.0").
  std::string socket;
  std::string place;     // the socket as sysfs shows it ("1-2:1.0"), where known
  bool present = false;  // the name stands for a node (or COM port) now
  // The node's owner (uid), where the system has one: a pseudo-terminal
  // belongs to whoever opened its other end, so another user's is never the
  // device that left.
  std::optional<unsigned long> owner;
  bool Known() const { return !vid.empty(); }
  // "0403:6001 A50285BI", "1a86:7523 at pci-0000:00:14.0-usb-0:3:1.0-port0",
  // "a port without USB identity".
  std::string Text() const;
  friend bool operator==(const PortIdentity&, const PortIdentity&) = default;
};

// The identity of what `name` (a node, a link to one, a COM name) stands for
// now among the ports of `source`; not Known() when it is no USB port or
// not there (and then not `present` either).
PortIdentity IdentifyPort(const std::string& name, const PortSource& source);

// Whether `now` may be taken for the device `before` was: a node of the
// same owner, and the same USB device (VID, PID and serial number; without
// one, the same socket too). A port that had no USB identity is otherwise
// judged by the open alone.
bool SameDevice(const PortIdentity& before, const PortIdentity& now);

// What came back instead of `before`, for a `now` that is not SameDevice:
// "a terminal that belongs to user bob, not to user alice as before",
// "0403:6001 B0000001, not 0403:6001 A50285BI".
std::string WhatCameBack(const PortIdentity& before, const PortIdentity& now);

// "user bob" as the user database names uid `uid`; "user 4321" where it has
// no name for it.
std::string UserText(unsigned long uid);

}  // namespace veltra
