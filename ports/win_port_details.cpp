// SPDX-License-Identifier: MIT
#include "ports/win_port_details.h"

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

std::string Property(const SetupApi& api, HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  wchar_t buf[512] = {};
  DWORD type = 0;
  if (!api.GetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<PBYTE>(buf),
                                      sizeof buf - sizeof(wchar_t), nullptr) ||
      (type != REG_SZ && type != REG_MULTI_SZ))
    return {};
  return Utf8(buf);  // a REG_MULTI_SZ: its first string
}

// The COM name the port driver registered for the device ("COM3").
std::string PortName(const SetupApi& api, HDEVINFO set, SP_DEVINFO_DATA& device) {
  HKEY key = api.OpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return {};
  wchar_t buf[64] = {};
  DWORD size = sizeof buf - sizeof(wchar_t);
  DWORD type = 0;
  const LONG r = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<LPBYTE>(buf),
                                  &size);
  RegCloseKey(key);
  return r == ERROR_SUCCESS && type == REG_SZ ? Utf8(buf) : std::string();
}

// GetProcAddress's answer as the call it names.
template <typename Fn>
bool Bind(HMODULE module, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return fn != nullptr;
}

const SetupApi* LoadSetupApi() {
  // By its full path: a setupapi.dll beside the program or in the current
  // folder must not be the one loaded.
  wchar_t path[MAX_PATH + 16] = {};
  const UINT n = GetSystemDirectoryW(path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  std::wstring file(path, n);
  file += L"\\setupapi.dll";
  const HMODULE module = LoadLibraryW(file.c_str());
  if (!module) return nullptr;
  static SetupApi api{};
  if (Bind(module, "SetupDiGetClassDevsW", api.GetClassDevsW) &&
      Bind(module, "SetupDiEnumDeviceInfo", api.EnumDeviceInfo) &&
      Bind(module, "SetupDiGetDeviceRegistryPropertyW", api.GetDeviceRegistryPropertyW) &&
      Bind(module, "SetupDiOpenDevRegKey", api.OpenDevRegKey) &&
      Bind(module, "SetupDiGetDeviceInstanceIdW", api.GetDeviceInstanceIdW) &&
      Bind(module, "SetupDiDestroyDeviceInfoList", api.DestroyDeviceInfoList))
    return &api;
  // Kept loaded all the same: what it brought in stays whether or not it goes.
  return nullptr;
}

}  // namespace

const SetupApi* SystemSetupApi() {
  static const SetupApi* api = LoadSetupApi();  // once, whichever thread asks first
  return api;
}

std::vector<DeviceRecord> DeviceManagerPorts() { return DeviceManagerPorts(SystemSetupApi()); }

std::vector<DeviceRecord> DeviceManagerPorts(const SetupApi* api) {
  std::vector<DeviceRecord> records;
  if (!api) return records;
  HDEVINFO set = api->GetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return records;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD i = 0; api->EnumDeviceInfo(set, i, &device); ++i) {
    DeviceRecord r;
    r.portName = PortName(*api, set, device);
    if (r.portName.empty()) continue;  // nothing to open it by
    r.friendlyName = Property(*api, set, device, SPDRP_FRIENDLYNAME);
    r.manufacturer = Property(*api, set, device, SPDRP_MFG);
    r.description = Property(*api, set, device, SPDRP_DEVICEDESC);
    r.service = Property(*api, set, device, SPDRP_SERVICE);
    wchar_t id[512] = {};
    if (api->GetDeviceInstanceIdW(set, &device, id, 511, nullptr)) r.instanceId = Utf8(id);
    records.push_back(std::move(r));
  }
  api->DestroyDeviceInfoList(set);
  return records;
}

}  // namespace veltra
