// What the Windows device manager knows about the COM ports: its names for
// them and the USB identity of their adapters.
#pragma once

#include <vector>

#include "serial/port_info.h"

namespace veltra::cli {

// Fills friendlyName, manufacturer, product, driver and the USB identity of
// each entry of `ports` that the device manager lists under its COM name;
// leaves the others as they are.
void AddDeviceManagerDetails(std::vector<PortInfo>& ports);

}  // namespace veltra::cli
