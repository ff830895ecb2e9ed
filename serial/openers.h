// SPDX-License-Identifier: MIT
// The one way a front end opens a port by name: a table of the kinds of
// names and the opener each kind goes to. The window and the command line
// both open through MakePortOpener(); a new kind of port is a new row there.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "serial/serial_port.h"

namespace veltra {

// The names a row takes, and the opener that opens them.
struct OpenerRow {
  bool (*takes)(const std::string& name);
  std::unique_ptr<PortOpener> opener;
};

// Opens each name through the first row that takes it; a name that no row
// takes is no port.
class OpenerTable : public PortOpener {
 public:
  explicit OpenerTable(std::vector<OpenerRow> rows) : rows_(std::move(rows)) {}
  std::unique_ptr<SerialPort> Open(const std::string& name) override;

 private:
  std::vector<OpenerRow> rows_;
};

// The openers of the platform this program was built for: rfc2217:// and
// socket:// names over the network, every other name by the termios or
// kernel32 backend.
std::unique_ptr<PortOpener> MakePortOpener();

}  // namespace veltra
