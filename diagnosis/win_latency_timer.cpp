// SPDX-License-Identifier: MIT
// The latency timer of an FTDI adapter on Windows, as its driver keeps it in
// the device's registry key. Read only: the driver's settings belong to an
// administrator, and the loader never writes them.
#include "diagnosis/win_latency_timer.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "diagnosis/port_diagnosis.h"

namespace veltra {

namespace {

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

class Key {
 public:
  Key(HKEY parent, const std::string& path) {
    if (RegOpenKeyExA(parent, path.c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return key_; }

  std::vector<std::string> Subkeys() const {
    std::vector<std::string> names;
    for (DWORD i = 0; key_; ++i) {
      char name[256];
      DWORD size = sizeof name;
      if (RegEnumKeyExA(key_, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      names.emplace_back(name, size);
    }
    return names;
  }

 private:
  HKEY key_ = nullptr;
};

std::string StringValue(HKEY key, const char* name) {
  char buf[64] = {};
  DWORD size = sizeof buf - 1;
  DWORD type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  return std::string(buf);
}

std::optional<int> DwordValue(HKEY key, const char* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value || value > 255)
    return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

std::optional<int> FtdiLatencyTimerMs(HKEY root, const std::string& busPath,
                                      const std::string& port) {
  std::string name = Upper(port);
  if (name.rfind("\\\\.\\", 0) == 0) name.erase(0, 4);
  const Key bus(root, busPath);
  // <bus>\<device id>\<instance>\Device Parameters: PortName, LatencyTimer.
  for (const std::string& device : bus.Subkeys()) {
    const Key deviceKey(bus.get(), device);
    for (const std::string& instance : deviceKey.Subkeys()) {
      const Key parameters(deviceKey.get(), instance + "\\Device Parameters");
      if (!parameters.get() || Upper(StringValue(parameters.get(), "PortName")) != name) continue;
      return DwordValue(parameters.get(), "LatencyTimer");
    }
  }
  return std::nullopt;
}

std::optional<int> LatencyTimerMs(const std::string& port, const std::string& sysDir) {
  (void)sysDir;
  return FtdiLatencyTimerMs(HKEY_LOCAL_MACHINE, kFtdiBusKey, port);
}

}  // namespace veltra
