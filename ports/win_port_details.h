// SPDX-License-Identifier: MIT
// What the Windows device manager knows about the serial ports.
//
// SetupAPI is loaded only when these details are asked for (the port list,
// a usb: selector), never at start: setupapi.dll brings user32.dll in, and a
// console process holding user32 no longer hears of log-off and shutdown in
// its console handler, which a running Write needs in order to end cleanly.
#pragma once

#include <vector>

#include "platform/windows_api.h"
#include "ports/port_info.h"

namespace veltra {

// The SetupAPI entry points the port details use, replaceable so that a test
// can stand in for the device manager.
struct SetupApi {
  HANDLE(WINAPI* GetClassDevsW)(const GUID*, PCWSTR, HWND, DWORD);
  BOOL(WINAPI* EnumDeviceInfo)(HANDLE, DWORD, void*);
  BOOL(WINAPI* GetDeviceRegistryPropertyW)(HANDLE, void*, DWORD, PDWORD, PBYTE, DWORD, PDWORD);
  HKEY(WINAPI* OpenDevRegKey)(HANDLE, void*, DWORD, DWORD, DWORD, REGSAM);
  BOOL(WINAPI* GetDeviceInstanceIdW)(HANDLE, void*, PWSTR, DWORD, PDWORD);
  BOOL(WINAPI* DestroyDeviceInfoList)(HANDLE);
};

// The system's, loaded from the system folder on the first call and kept;
// null when it cannot be loaded or lacks one of the calls.
const SetupApi* SystemSetupApi();

// The devices of the "Ports" class present now; none when SetupAPI answers
// nothing (Wine knows of no such devices) or `api` is null.
std::vector<DeviceRecord> DeviceManagerPorts(const SetupApi* api);
std::vector<DeviceRecord> DeviceManagerPorts();

}  // namespace veltra
