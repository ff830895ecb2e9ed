// SPDX-License-Identifier: MIT
// What the command line adds around a port: the latency note after a
// successful open, and --check-port.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// Says who else has the port open, once, after the first open that went
// through: said before it, the note would stand beside a busy port's cause
// that names the same processes as holders.
class SharedPortNoteOpener : public PortOpener {
 public:
  SharedPortNoteOpener(PortOpener& inner, long self, std::function<void(const std::string&)> note)
      : inner_(inner), self_(self), note_(std::move(note)) {}

  std::unique_ptr<SerialPort> Open(const std::string& name) override;

 private:
  PortOpener& inner_;
  long self_;
  std::function<void(const std::string&)> note_;
  bool told_ = false;
};

// What a check of a port found, step by step.
struct PortCheck {
  std::vector<std::string> steps;  // each step that went through, in people's words
  bool usable = false;
  std::string box;                 // the window's text for the step that failed
  std::string cause;               // why, and what to do
  std::vector<std::string> notes;  // hints beside a usable port (a slow latency timer)
  int exitStatus = 1;
};

// Opens `name` and sets it up as a Write does, except that DTR and RTS stay
// as they are, and sends nothing. `step` hears each step as it goes through.
PortCheck RunPortCheck(const std::string& name, const std::string& baud,
                       const std::function<void(const std::string&)>& step = {});

// RunPortCheck for people: each step on `out`, the box and the cause of a
// failure on `err`. Returns the exit status: 0 when the port is usable.
int CheckPort(const std::string& name, const std::string& baud, std::FILE* out, std::FILE* err);

}  // namespace veltra
