// SPDX-License-Identifier: MIT
// How the port list names a port to a person. The box was made for "COM12";
// the stable names of Linux and macOS are far longer and alike at both ends,
// so the box shows what tells one device from another, and the open list the
// whole name with that beside it. What is opened is always the whole name.
#pragma once

#include <string>

#include "ports/port_info.h"

namespace veltra {

// The node `name` ends at, links followed, relative to `dev` ("ttyUSB0",
// "pts/3", "cu.usbserial-A50285BI"); HOST:PORT for a network port
// ("rfc2217://HOST:PORT", "socket://HOST:PORT"). A name that ends outside
// `dev`, or is no path at all ("COM3"), is shown as it stands.
std::string ShortPortName(const std::string& name, const std::string& dev = "/dev");

// An entry of the open list: the whole name, then in parentheses the short
// name (where the whole name does not already end with it) and the product
// (where known).
std::string PortEntryText(const PortInfo& port, const std::string& dev = "/dev");

// The port a text typed into the box names. What the box shows can be typed
// back: a bare node name ("ttyUSB1", "pts/4") stands for that node in `dev`.
// A path (starting with "/" or "."), a network port or an empty text stands
// as typed.
std::string TypedPortName(const std::string& text, const std::string& dev = "/dev");

}  // namespace veltra
