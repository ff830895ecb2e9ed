// SPDX-License-Identifier: MIT
// Intel HEX files for the simulated device: reading the image that memory is
// compared with, and writing memory out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sim/device.h"

namespace veltra::sim {

// The bytes a file defines, by byte address.
using HexBytes = std::map<std::uint32_t, std::uint8_t>;

// Record types 00 (data), 01 (end of file), 02 (segment base) and 04 (upper
// 16 address bits); 03 and 05 (start addresses) are accepted and unused.
// Every record's checksum is checked. Empty lines are passed over.
bool ParseHex(std::string_view text, HexBytes& bytes, std::string& error);
bool ReadHexFile(const std::string& path, HexBytes& bytes, std::string& error);

// The program words that are not erased and every configuration or EEPROM
// word received, each word low byte first at byte address 2 × word.
std::string FormatHex(const Memory& memory);

struct Comparison {
  std::size_t differences = 0;
  std::vector<std::string> first;  // a description of the first few
};

// Every program word the file defines must hold its value and every other
// program word must be erased. With `eeprom`, the EEPROM words (0x2100 and
// above) must be exactly those of the file. Configuration words are never
// compared: they never travel to the device.
Comparison Compare(const Memory& memory, const HexBytes& file, bool eeprom, std::size_t keep = 8);

}  // namespace veltra::sim
