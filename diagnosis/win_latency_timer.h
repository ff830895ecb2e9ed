// SPDX-License-Identifier: MIT
// Where Windows shows an FTDI adapter's latency timer.
#pragma once

#include <optional>
#include <string>

#include "platform/windows_api.h"

namespace veltra {

// The FTDI driver's devices, under HKEY_LOCAL_MACHINE.
inline constexpr const char* kFtdiBusKey = "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";

// The LatencyTimer (ms) of the device under `root`\`busPath` whose port is
// `port` ("COM15", with or without "\\.\"), opened for reading only; empty
// when no device there has that port or it keeps no such value.
std::optional<int> FtdiLatencyTimerMs(HKEY root, const std::string& busPath,
                                      const std::string& port);

}  // namespace veltra
