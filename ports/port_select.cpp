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
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>
#endif

#include "platform/clock.h"

namespace veltra {

namespace {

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

bool Present(const PortName& value, const PortSource& source) {
  // A port over the network is not plugged in here: the open will tell.
  if (value.IsNetwork()) return true;
  if (value.IsUsb()) {
    if (!value.fault.empty()) return false;
    for (const PortInfo& p : ListPortsFrom(source))
      if (Matches(value.usb, p)) return true;
    return false;
  }
#ifdef _WIN32
  std::string name = value.target;
  if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
  (void)source;
  for (const std::string& p : ListPorts())
    if (Lower(p) == Lower(name)) return true;
  return false;
#else
  std::error_code ec;
  return std::filesystem::exists(value.target, ec);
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

bool ResolvePort(const PortName& value, const std::vector<PortInfo>& ports, std::string& name,
                 std::string& error) {
  if (!value.IsUsb()) {
    name = value.target;
    return true;
  }
  if (!value.fault.empty()) {
    error = value.fault;
    return false;
  }
  const UsbSelector& want = value.usb;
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
    error = "no port matches " + value.given + "; " +
            (usb.empty() ? std::string("no USB serial port is present")
                         : "USB serial ports present: " + Candidates(usb));
    return false;
  }
  error = value.given + " matches " + std::to_string(matching.size()) +
          " ports: " + Candidates(matching) + "; give " +
          (want.serial.empty() ? "the serial number too, or " : "") + "one of these names";
  return false;
}

std::string PortIdentity::Text() const {
  if (!Known()) return "a port without USB identity";
  if (!serial.empty()) return vid + ":" + pid + " " + serial;
  return vid + ":" + pid + (socket.empty() ? " without a serial number" : " at " + socket);
}

PortIdentity IdentifyPort(const std::string& name, const PortSource& source) {
#ifdef _WIN32
  std::string want = name;
  if (want.rfind("\\\\.\\", 0) == 0) want = want.substr(4);
  const auto same = [&](const PortInfo& p) { return Lower(p.name) == Lower(want); };
#else
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path node = fs::canonical(name, ec);
  if (ec) return {};
  const auto same = [&](const PortInfo& p) {
    std::error_code e;
    return p.name == name || fs::canonical(p.device, e) == node;
  };
#endif
  PortIdentity id;
#ifndef _WIN32
  id.present = true;  // the node is there, whatever it is
  struct stat st {};
  if (stat(name.c_str(), &st) == 0) id.owner = st.st_uid;
#endif
  for (const PortInfo& p : ListPortsFrom(source)) {
    if (!same(p)) continue;
    id.present = true;
    if (p.vid.empty()) return id;
    std::string socket = p.byPath;
    const auto slash = socket.rfind('/');
    if (slash != std::string::npos) socket = socket.substr(slash + 1);
    if (socket.empty() && !p.usbPlace.empty()) socket = "usb " + p.usbPlace;
    id.vid = p.vid;
    id.pid = p.pid;
    id.serial = p.serial;
    id.socket = socket;
    id.place = p.usbPlace;
    return id;
  }
  return id;
}

bool SameDevice(const PortIdentity& before, const PortIdentity& now) {
  if (before.owner && now.owner && *before.owner != *now.owner) return false;
  if (!before.Known()) return true;
  if (now.vid != before.vid || now.pid != before.pid) return false;
  if (Lower(now.serial) != Lower(before.serial)) return false;
  if (!before.serial.empty()) return true;
  // sysfs first: udev makes its links a moment after the node, so a link
  // seen once and not the next time is no move.
  if (!before.place.empty() && !now.place.empty()) return now.place == before.place;
  return now.socket == before.socket;
}

std::string WhatCameBack(const PortIdentity& before, const PortIdentity& now) {
  if (before.owner && now.owner && *before.owner != *now.owner)
    return "a terminal that belongs to " + UserText(*now.owner) + ", not to " +
           UserText(*before.owner) + " as before";
  return now.Text() + ", not " + before.Text();
}

std::string UserText(unsigned long uid) {
#ifndef _WIN32
  // The reentrant lookup: the ports of a gang look from threads of their own.
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(static_cast<uid_t>(uid), &entry, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_name && *found->pw_name)
    return std::string("user ") + found->pw_name;
#endif
  return "user " + std::to_string(uid);
}

WaitOutcome WaitForPort(const PortName& value, double seconds, const PortSource& source,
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
    if (present && (first || value.IsUsb() || access(value.target.c_str(), R_OK | W_OK) == 0))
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
