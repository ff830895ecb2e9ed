// SPDX-License-Identifier: MIT
// What the command line adds around a port: the latency note after a
// successful open, and --check-port.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "serial/serial_port.h"

namespace veltra {

// Opens through `inner`; after the first successful open, tells `note` what
// the adapter's latency timer costs when it is still above 1 ms, or that a
// plain TCP port cannot carry the reset and restart pulses.
class LatencyNoteOpener : public PortOpener {
 public:
  LatencyNoteOpener(std::unique_ptr<PortOpener> inner, std::function<void(const std::string&)> note)
      : inner_(std::move(inner)), note_(std::move(note)) {}

  std::unique_ptr<SerialPort> Open(const std::string& name) override;

 private:
  std::unique_ptr<PortOpener> inner_;
  std::function<void(const std::string&)> note_;
  bool told_ = false;
};

// Opens `name` and sets it up as a Write does, except that DTR and RTS stay
// as they are, and sends nothing. Reports each step on `out`, the cause of a
// failure on `err`. Returns the exit status: 0 when the port is usable.
int CheckPort(const std::string& name, const std::string& baud, std::FILE* out, std::FILE* err);

}  // namespace veltra
