// SPDX-License-Identifier: MIT
#include "ports/port_name.h"

#include "ports/port_info.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace veltra {

namespace {

bool IsHex(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c));
  });
}

}  // namespace

namespace {

// "ttyUSB0" for /dev/ttyUSB0 and "pts/0" for /dev/pts/0, as the window's
// closed list shows a node. Only a node that is there: any other bare name
// ("COM3", a file here) stands as typed, and the open says what it is.
[[maybe_unused]] std::string BareNodeTarget(const std::string& text, const std::string& dev) {
  const std::size_t slash = text.find('/');
  const bool ptsNode = text.rfind("pts/", 0) == 0 && slash == 3 && text.size() > 4 &&
                       text.find('/', slash + 1) == std::string::npos &&
                       text.find("..") == std::string::npos;
  if (text.empty() || text == "." || text == ".." || (slash != std::string::npos && !ptsNode))
    return text;
  std::error_code ec;
  const std::filesystem::path node = std::filesystem::path(dev) / text;
  return std::filesystem::exists(node, ec) ? node.generic_string() : text;
}

}  // namespace

PortName ParsePortName(const std::string& text, const std::string& dev) {
  PortName out;
  out.given = text;
  out.target = text;
  if (IsUsbSelector(text)) {
    out.kind = PortKind::kUsb;
    ParseUsbSelector(text, out.usb, out.fault);
  } else if (IsNetName(text)) {
    out.kind = PortKind::kNetwork;
    ParseNetName(text, out.net, out.fault);
  } else {
#ifndef _WIN32
    out.target = BareNodeTarget(text, dev);
#else
    (void)dev;  // COM3 is the name Windows opens
#endif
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
