// SPDX-License-Identifier: MIT
#include "ports/port_info.h"

#include <cctype>

namespace veltra {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

namespace {

// The hex digits that follow `key` ("VID_") in `id`, lower-cased; "" when
// there are none.
std::string HexAfter(const std::string& id, const std::string& key, std::size_t& end) {
  const std::size_t at = id.find(key);
  if (at == std::string::npos) return {};
  std::string hex;
  std::size_t i = at + key.size();
  while (i < id.size() && hex.size() < 4 && std::isxdigit(static_cast<unsigned char>(id[i])))
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(id[i++])));
  end = i;
  return hex.size() == 4 ? hex : std::string();
}

}  // namespace

void ParseWindowsDeviceId(const std::string& raw, PortInfo& info) {
  std::string id;
  for (char c : raw) id += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::size_t vidEnd = 0;
  std::size_t pidEnd = 0;
  const std::string vid = HexAfter(id, "VID_", vidEnd);
  const std::string pid = HexAfter(id, "PID_", pidEnd);
  if (vid.empty() || pid.empty()) return;
  info.vid = vid;
  info.pid = pid;

  // The serial number: after "+" in the FTDI bus's form, else the part after
  // the next backslash; the FTDI form ends it at the next backslash as well.
  std::string serial;
  if (pidEnd < raw.size() && raw[pidEnd] == '+') {
    serial = raw.substr(pidEnd + 1, raw.find('\\', pidEnd) - pidEnd - 1);
  } else {
    const std::size_t slash = raw.find('\\', pidEnd);
    if (slash != std::string::npos) serial = raw.substr(slash + 1);
  }
  // Windows makes up an instance part (with '&' in it) for a device that
  // reports no serial number; an interface of a composite device ("&MI_01")
  // carries its parent's instance part, not the serial number.
  if (serial.find('&') != std::string::npos || id.find("&MI_") != std::string::npos) serial.clear();
  info.serial = serial;
  const std::size_t mi = id.find("&MI_");
  if (mi != std::string::npos && mi + 6 <= id.size()) {
    std::string n = id.substr(mi + 4, 2);
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    info.interfaceNumber = n;
  }
}

void AddDeviceRecords(std::vector<PortInfo>& ports, const std::vector<DeviceRecord>& records) {
  for (const DeviceRecord& r : records) {
    if (r.portName.empty()) continue;
    for (PortInfo& p : ports) {
      if (Lower(p.device) != Lower(r.portName)) continue;
      p.friendlyName = r.friendlyName;
      p.manufacturer = r.manufacturer;
      p.product = r.description;
      p.driver = r.service;
      ParseWindowsDeviceId(r.instanceId, p);
    }
  }
}

}  // namespace veltra
