// SPDX-License-Identifier: MIT
#include "serial/win_port_details.h"

#include "platform/windows_api.h"
// After <windows.h>, which it needs.
#include <setupapi.h>

#include <string>

namespace veltra {

namespace {

// The device setup class "Ports (COM & LPT)".
constexpr GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

std::string Utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

std::string Property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  wchar_t buf[512] = {};
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type,
                                         reinterpret_cast<PBYTE>(buf), sizeof buf - sizeof(wchar_t),
                                         nullptr) ||
      (type != REG_SZ && type != REG_MULTI_SZ))
    return {};
  return Utf8(buf);  // a REG_MULTI_SZ: its first string
}

// The COM name the port driver registered for the device ("COM3").
std::string PortName(HDEVINFO set, SP_DEVINFO_DATA& device) {
  HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return {};
  wchar_t buf[64] = {};
  DWORD size = sizeof buf - sizeof(wchar_t);
  DWORD type = 0;
  const LONG r = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<LPBYTE>(buf),
                                  &size);
  RegCloseKey(key);
  return r == ERROR_SUCCESS && type == REG_SZ ? Utf8(buf) : std::string();
}

}  // namespace

std::vector<DeviceRecord> DeviceManagerPorts() {
  std::vector<DeviceRecord> records;
  HDEVINFO set = SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return records;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    DeviceRecord r;
    r.portName = PortName(set, device);
    if (r.portName.empty()) continue;  // nothing to open it by
    r.friendlyName = Property(set, device, SPDRP_FRIENDLYNAME);
    r.manufacturer = Property(set, device, SPDRP_MFG);
    r.description = Property(set, device, SPDRP_DEVICEDESC);
    r.service = Property(set, device, SPDRP_SERVICE);
    wchar_t id[512] = {};
    if (SetupDiGetDeviceInstanceIdW(set, &device, id, 511, nullptr)) r.instanceId = Utf8(id);
    records.push_back(std::move(r));
  }
  SetupDiDestroyDeviceInfoList(set);
  return records;
}

}  // namespace veltra
