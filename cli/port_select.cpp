// SPDX-License-Identifier: MIT
#include "cli/port_select.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#ifdef _WIN32
#include "cli/win_port_details.h"
#include "serial/serial_port.h"
#else
#include <unistd.h>

#include <filesystem>
#endif

namespace veltra::cli {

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

// Unknown is "-"; in a field that must stay one word a blank becomes '_',
// and nothing a device reports may move the cursor or start a new line.
std::string Field(const std::string& text, bool oneWord) {
  if (text.empty()) return "-";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F)
      out += '?';
    else if (oneWord && c == ' ')
      out += '_';
    else
      out += c;
  }
  return out;
}

std::string Description(const PortInfo& p) {
  if (!p.friendlyName.empty()) return p.friendlyName;
  std::string s = p.manufacturer;
  if (!p.product.empty()) s += (s.empty() ? "" : " ") + p.product;
  return s;
}

// The length of the UTF-8 sequence that starts at s[i], 0 if none does.
std::size_t Utf8Length(const std::string& s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n = 0;
  unsigned min = 0;
  unsigned cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
    cp = c & 0x07;
  } else
    return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// A JSON string; bytes that are no UTF-8 become U+FFFD, so the output stays
// valid JSON whatever a driver reports.
std::string Json(const std::string& s) {
  if (s.empty()) return "null";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const char c = s[i];
    if (n > 1) {
      out.append(s, i, n);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
    } else {
      out += c;
    }
    i += n;
  }
  return out + "\"";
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
  using Clock = std::chrono::steady_clock;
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

std::string PortListText(const std::vector<PortInfo>& ports) {
  std::vector<std::vector<std::string>> rows;
  for (const PortInfo& p : ports)
    rows.push_back({Field(p.name, false), Field(p.device, false),
                    p.vid.empty() ? "-" : Field(p.vid + ":" + p.pid, true), Field(p.serial, true),
                    Field(p.driver, true), Field(Description(p), false)});
  std::vector<std::size_t> width(6, 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string PortListJson(const std::vector<PortInfo>& ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const PortInfo& p = ports[i];
    out += i == 0 ? "\n  " : ",\n  ";
    out += "{\"name\": " + Json(p.name) + ", \"device\": " + Json(p.device) +
           ", \"vid\": " + Json(p.vid) + ", \"pid\": " + Json(p.pid) +
           ", \"serial\": " + Json(p.serial) + ", \"interface\": " + Json(p.interfaceNumber) +
           ", \"manufacturer\": " + Json(p.manufacturer) + ", \"product\": " + Json(p.product) +
           ", \"driver\": " + Json(p.driver) + ", \"friendly_name\": " + Json(p.friendlyName) + "}";
  }
  return out + (ports.empty() ? "]\n" : "\n]\n");
}

int PrintPortList(bool json, const PortSource& source) {
  const std::vector<PortInfo> ports = ListPortsFrom(source);
  const std::string text = json ? PortListJson(ports) : PortListText(ports);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  if (ports.empty() && !json) std::fprintf(stderr, "veltra-loader-cli: no serial port found\n");
  return 0;
}

PortReady PreparePort(const std::string& value, double waitSeconds, const PortSource& source,
                      const std::function<bool()>& cancelled, std::string& port) {
  if (waitSeconds > 0) {
    switch (WaitForPort(value, waitSeconds, source, cancelled)) {
      case WaitOutcome::kPresent: break;
      case WaitOutcome::kCancelled: return PortReady::kCancelled;
      case WaitOutcome::kTimedOut: {
        std::string error;
        if (!IsUsbSelector(value) || ResolvePort(value, ListPortsFrom(source), port, error))
          error = value + " did not appear";
        std::fprintf(stderr, "veltra-loader-cli: %s (waited %g s)\n", error.c_str(), waitSeconds);
        return PortReady::kFailed;
      }
    }
  }
  std::string error;
  const std::vector<PortInfo> ports = IsUsbSelector(value) ? ListPortsFrom(source)
                                                           : std::vector<PortInfo>{};
  if (!ResolvePort(value, ports, port, error)) {
    std::fprintf(stderr, "veltra-loader-cli: %s\n", error.c_str());
    return PortReady::kFailed;
  }
  return PortReady::kReady;
}

}  // namespace veltra::cli
