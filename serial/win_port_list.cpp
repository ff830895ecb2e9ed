// SPDX-License-Identifier: MIT
// The port list of the kernel32 backend: the COM devices, by name alone.
// What the device manager knows about them comes from SetupAPI, which only
// the command line links (port_details.h).
#include "serial/port_info.h"
#include "serial/serial_port.h"

namespace veltra {

std::vector<PortInfo> ListPortInfo() {
  std::vector<PortInfo> ports;
  for (const std::string& name : ListPorts()) {
    PortInfo info;
    info.name = info.device = name;
    ports.push_back(std::move(info));
  }
  return ports;
}

}  // namespace veltra
