// SPDX-License-Identifier: MIT
// The settings a Write runs with: port, line speed, and whether EEPROM data goes out.
#pragma once

#include <cstdint>
#include <string>

namespace veltra {

// The settings a Write runs with. Nothing is persisted: every start begins
// from the values the window sets at creation.
struct TSetup {
  std::string PortName = "COM1";
  std::string BaudRate = "19200";  // decimal text
  std::int32_t Eeprom = 0;         // 0 or 1
};

}  // namespace veltra
