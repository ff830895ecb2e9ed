// The serial devices present on a POSIX system, found without opening any.
#pragma once

#include <string>
#include <vector>

namespace veltra {

// ListPorts() over other roots: `devDir` in place of /dev and `sysTtyDir` in
// place of /sys/class/tty, so that the selection can be checked on a tree
// made for it.
std::vector<std::string> ListPortsIn(const std::string& devDir,
                                     const std::string& sysTtyDir);

// Orders names with digit runs compared as numbers: ttyUSB2 before ttyUSB10.
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace veltra
