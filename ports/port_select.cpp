// SPDX-License-Identifier: MIT
#include "ports/port_select.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#ifdef _WIN32
#include "ports/win_port_details.h"
#include "serial/serial_port.h"
#else
#include <unistd.h>

#include <filesystem>
#endif

#include "platform/clock.h"
#include "serial/net/net_name.h"

namespace veltra {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsHex(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c));
  });
}

bool Matches(const UsbSelector& want, const PortInfo& p) {
  if (p.vid != want.vid || p.pid != want.pid) return false;
  // Windows writes serial numbers upper case in its device IDs.
  return want.serial.empty() || Lower(p.serial) == Lower(want.serial);
}

std::string Identity(const PortInfo& p) {
  std::string s = p.vid + ":" + p.pid;
  if (!p.serial.empty()) s += " " + p.serial;
  return s;
}

std::string Candidates(const std::vector<const PortInfo*>& ports) {
  std::string s;
  for (const PortInfo* p : ports) {
    if (!s.empty()) s += ", ";
    s += p->name + " (" + Identity(*p) + ")";
  }
  return s;
}

bool Present(const std::string& value, const PortSource& source) {
  // A port over the network is not plugged in here: the open will tell.
  if (IsNetName(value)) return true;
  if (IsUsbSelector(value)) {
    UsbSelector want;
    std::string error;
    if (!ParseUsbSelector(value, want, error)) return false;
    for (const PortInfo& p : ListPortsFrom(source))
      if (Matches(want, p)) return true;
    return false;
  }
#ifdef _WIN32
  std::string name = value;
  if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
  (void)source;
  for (const std::string& p : ListPorts())
    if (Lower(p) == Lower(name)) return true;
  return false;
#else
  std::error_code ec;
  return std::filesystem::exists(value, ec);
#endif
}

}  // namespace

std::vector<PortInfo> ListPortsFrom(const PortSource& source) {
#ifdef _WIN32
  (void)source;
  std::vector<PortInfo> ports = ListPortInfo();
  AddDeviceRecords(ports, DeviceManagerPorts());
  return ports;
#else
  if (source.testRoot.empty()) return ListPortInfo();
  return ListPortInfoIn({source.testRoot + "/dev", source.testRoot + "/sys"}, PortFlavour::kLinux);
#endif
}

bool IsUsbSelector(const std::string& value) { return value.rfind("usb:", 0) == 0; }

bool ParseUsbSelector(const std::string& value, UsbSelector& selector, std::string& error) {
  const auto bad = [&] {
    error = value +
            ": expected usb:VID:PID or usb:VID:PID:SERIAL, VID and PID in hex "
            "(usb:0403:6001)";
    return false;
  };
  if (!IsUsbSelector(value)) return bad();
  const std::string rest = value.substr(4);
  const std::size_t c1 = rest.find(':');
  if (c1 == std::string::npos) return bad();
  const std::size_t c2 = rest.find(':', c1 + 1);
  std::string vid = rest.substr(0, c1);
  std::string pid = rest.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
  if (!IsHex(vid) || !IsHex(pid) || vid.size() > 4 || pid.size() > 4) return bad();
  if (c2 != std::string::npos && c2 + 1 == rest.size()) return bad();
  selector.vid = Lower(std::string(4 - vid.size(), '0') + vid);
  selector.pid = Lower(std::string(4 - pid.size(), '0') + pid);
  selector.serial = c2 == std::string::npos ? std::string() : rest.substr(c2 + 1);
  return true;
}

bool ResolvePort(const std::string& value, const std::vector<PortInfo>& ports, std::string& name,
                 std::string& error) {
  if (!IsUsbSelector(value)) {
    name = value;
    return true;
  }
  UsbSelector want;
  if (!ParseUsbSelector(value, want, error)) return false;
  std::vector<const PortInfo*> usb;
  std::vector<const PortInfo*> matching;
  for (const PortInfo& p : ports) {
    if (p.vid.empty()) continue;
    usb.push_back(&p);
    if (Matches(want, p)) matching.push_back(&p);
  }
  if (matching.size() == 1) {
    name = matching.front()->name;
    return true;
  }
  if (matching.empty()) {
    error = "no port matches " + value + "; " +
            (usb.empty() ? std::string("no USB serial port is present")
                         : "USB serial ports present: " + Candidates(usb));
    return false;
  }
  error = value + " matches " + std::to_string(matching.size()) +
          " ports: " + Candidates(matching) + "; give " +
          (want.serial.empty() ? "the serial number too, or " : "") + "one of these names";
  return false;
}

WaitOutcome WaitForPort(const std::string& value, double seconds, const PortSource& source,
                        const std::function<bool()>& cancelled) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  // A few looks a second: a person plugging in an adapter notices no delay,
  // and the system is barely asked.
  constexpr auto kLook = std::chrono::milliseconds(200);
  bool present = false;
  for (bool first = true;; first = false) {
    if (cancelled && cancelled()) return WaitOutcome::kCancelled;
    present = present || Present(value, source);
#ifndef _WIN32
    // udev hands a new node to its group a moment after creating it: an open
    // in between would fail on a port that is about to be usable. A port
    // that was there from the start is the open's to judge at once.
    if (present && (first || IsUsbSelector(value) || access(value.c_str(), R_OK | W_OK) == 0))
      return WaitOutcome::kPresent;
#else
    (void)first;
    if (present) return WaitOutcome::kPresent;
#endif
    const auto now = Clock::now();
    // A port that appeared but stays out of reach is the open's to explain.
    if (now >= deadline) return present ? WaitOutcome::kPresent : WaitOutcome::kTimedOut;
    std::this_thread::sleep_for(std::min<Clock::duration>(kLook, deadline - now));
  }
}

}  // namespace veltra
