// SPDX-License-Identifier: MIT
// The port list of the kernel32 backend: the COM devices, by name alone.
// What the device manager knows about them comes from SetupAPI
// (win_port_details.h), loaded only when asked for.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ports/port_list.h"
#include "serial/win_port.h"

namespace veltra {

std::vector<std::string> ListPorts(const Kernel32Api& api) {
  // Every DOS device name, NUL-separated; grow the buffer until it fits.
  std::vector<char> buf(16 * 1024);
  DWORD len = 0;
  while ((len = api.QueryDosDeviceA(nullptr, buf.data(), static_cast<DWORD>(buf.size()))) == 0) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buf.size() >= (1u << 24)) return {};
    buf.resize(buf.size() * 4);
  }

  std::vector<std::pair<unsigned long, std::string>> found;
  for (const char* p = buf.data(); p < buf.data() + len && *p; p += std::strlen(p) + 1) {
    const std::string entry(p);
    if (entry.size() < 4 || entry.compare(0, 3, "COM") != 0) continue;
    if (!std::all_of(entry.begin() + 3, entry.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    found.emplace_back(std::strtoul(entry.c_str() + 3, nullptr, 10), entry);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& f : found) names.push_back(std::move(f.second));
  return names;
}

std::vector<std::string> ListPorts() { return ListPorts(SystemKernel32()); }

std::vector<PortInfo> ListPortInfo() {
  std::vector<PortInfo> ports;
  for (const std::string& name : ListPorts()) {
    PortInfo info;
    info.name = info.device = name;
    ports.push_back(std::move(info));
  }
  return ports;
}

}  // namespace veltra
