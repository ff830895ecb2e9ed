// SPDX-License-Identifier: MIT
#include "ports/port_name.h"

#include <algorithm>
#include <cctype>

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

}  // namespace

PortName ParsePortName(const std::string& text) {
  PortName out;
  out.given = text;
  if (IsUsbSelector(text)) {
    out.kind = PortKind::kUsb;
    ParseUsbSelector(text, out.usb, out.fault);
  } else if (IsNetName(text)) {
    out.kind = PortKind::kNetwork;
    ParseNetName(text, out.net, out.fault);
  }
  return out;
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

}  // namespace veltra
