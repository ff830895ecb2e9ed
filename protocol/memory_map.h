// SPDX-License-Identifier: MIT
// The device's memory as the bootloader addresses it, in 14-bit words (an
// Intel HEX file holds each word low byte first at byte address 2 x word).
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltra {

// Program memory: word addresses 0x0000-0x1FFF.
inline constexpr std::size_t kProgramWords = 0x2000;
// What an unwritten program word reads as.
inline constexpr std::uint16_t kErasedWord = 0x3FFF;
// Configuration words: 0x2000-0x20FF.
inline constexpr std::uint16_t kConfigStart = 0x2000;
// EEPROM data: 0x2100-0x21FF.
inline constexpr std::uint16_t kEepromStart = 0x2100;
inline constexpr std::uint16_t kEepromEnd = 0x2200;  // one past the last word

}  // namespace veltra
