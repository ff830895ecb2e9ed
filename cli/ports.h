// SPDX-License-Identifier: MIT
// The command line's ports: the list it prints, and each --port value made
// ready for the open.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ports/port_info.h"
#include "ports/port_select.h"

namespace veltra::cli {

// One line per port, the name first: name, node, VID:PID, serial number,
// driver, then who made it and what it is ("-" where unknown). Every field
// but the last is one word, so that `cut`/`awk` and shell completion can take
// the name from the first one.
std::string PortListText(const std::vector<PortInfo>& ports);

// The same as a JSON array, one object a line, unknown fields null.
std::string PortListJson(const std::vector<PortInfo>& ports);

// --list-ports: the list on standard output (a note on standard error when
// there is none). Returns the exit status.
int PrintPortList(bool json, const PortSource& source);

enum class PortReady { kReady, kFailed, kCancelled };

// One --port value made ready for the open: waited for first when
// `waitSeconds` > 0, then resolved into `port`. A failure is explained on
// standard error; `reason`, when given, receives that text.
PortReady PreparePort(const PortName& value, double waitSeconds, const PortSource& source,
                      const std::function<bool()>& cancelled, std::string& port,
                      std::string* reason = nullptr);

}  // namespace veltra::cli
