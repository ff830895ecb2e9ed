// SPDX-License-Identifier: MIT
// Choosing a port among those present: the usb:VID:PID[:SERIAL] names that
// stand for a device wherever it is plugged in, and the wait for a port that
// is yet to be plugged in. The command line and the window share them.
#pragma once

#include <functional>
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

}  // namespace veltra
