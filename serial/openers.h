// SPDX-License-Identifier: MIT
// The one way a front end opens a port by name: a table of the kinds of
// names and the opener each kind goes to. A new kind of port is a new row.
#pragma once

#include <memory>

#include "serial/serial_port.h"

namespace veltra {

// The opener of the platform this program was built for (termios or kernel32),
// which opens rfc2217:// and socket:// names over the network.
std::unique_ptr<PortOpener> MakePortOpener();

}  // namespace veltra
