// SPDX-License-Identifier: MIT
// What the Windows device manager knows about the serial ports.
#pragma once

#include <vector>

#include "serial/port_select.h"

namespace veltra {

// The devices of the "Ports" class present now; none when SetupAPI answers
// nothing (Wine knows of no such devices).
std::vector<DeviceRecord> DeviceManagerPorts();

}  // namespace veltra
