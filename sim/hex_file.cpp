// SPDX-License-Identifier: MIT
#include "sim/hex_file.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "hex/intel_hex.h"
#include "protocol/memory_map.h"

namespace veltra::sim {
namespace {

std::string LineError(std::size_t number, const std::string& what) {
  return "line " + std::to_string(number) + ": " + what;
}

// Words of a file, by word address; a half that the file leaves out is taken
// from the erased word.
std::map<std::uint32_t, std::uint16_t> Words(const HexBytes& bytes) {
  std::map<std::uint32_t, std::uint16_t> words;
  for (auto [address, value] : bytes) {
    auto [it, fresh] = words.try_emplace(address / 2, kErasedWord);
    if (address % 2 == 0) {
      it->second = static_cast<std::uint16_t>((it->second & 0xFF00) | value);
    } else {
      it->second = static_cast<std::uint16_t>((it->second & 0x00FF) | value << 8);
    }
  }
  return words;
}

__attribute__((format(printf, 3, 4))) std::string Word(const char* area, std::uint32_t address,
                                                       const char* detail, ...) {
  char filled[96];
  va_list args;
  va_start(args, detail);
  std::vsnprintf(filled, sizeof filled, detail, args);
  va_end(args);
  char text[160];
  std::snprintf(text, sizeof text, "%s word %04X: %s", area, static_cast<unsigned>(address),
                filled);
  return text;
}

}  // namespace

bool ParseHex(std::string_view text, HexBytes& bytes, std::string& error) {
  const hex::ReadResult read = hex::ReadRecords(text);
  std::uint32_t base = 0;
  for (const hex::Record& record : read.records) {
    switch (record.type) {
      case hex::kData:
        for (std::size_t i = 0; i < record.data.size(); ++i) {
          bytes[base + record.address + static_cast<std::uint32_t>(i)] = record.data[i];
        }
        break;
      case hex::kEndOfFile: return true;  // what follows is never read
      case hex::kExtendedSegmentAddress:
      case hex::kExtendedLinearAddress:
        if (record.data.size() != 2) {
          error = LineError(record.line, "address record without two data bytes");
          return false;
        }
        base = (record.data[0] * 256u + record.data[1])
               << (record.type == hex::kExtendedSegmentAddress ? 4 : 16);
        break;
      case hex::kStartSegmentAddress:
      case hex::kStartLinearAddress: break;
      default: error = LineError(record.line, "unknown record type"); return false;
    }
  }
  if (read.fault) {
    error = LineError(read.fault->line, read.fault->reason);
    return false;
  }
  return true;
}

bool ReadHexFile(const std::string& path, HexBytes& bytes, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (!ParseHex(text.str(), bytes, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

std::string FormatHex(const Memory& memory) {
  HexBytes bytes;
  auto put = [&](std::uint32_t word, std::uint16_t value) {
    bytes[2 * word] = static_cast<std::uint8_t>(value & 0xFF);
    bytes[2 * word + 1] = static_cast<std::uint8_t>(value >> 8);
  };
  for (std::uint32_t w = 0; w < kProgramWords; ++w) {
    if (memory.program[w] != kErasedWord) put(w, memory.program[w]);
  }
  for (auto [w, value] : memory.upper) put(w, value);

  std::string out;
  std::uint32_t upper = 0;
  auto it = bytes.begin();
  while (it != bytes.end()) {
    const std::uint32_t start = it->first;
    if (start >> 16 != upper) {
      upper = start >> 16;
      const std::uint8_t high[] = {static_cast<std::uint8_t>(upper >> 8),
                                   static_cast<std::uint8_t>(upper & 0xFF)};
      hex::AppendRecord(out, hex::kExtendedLinearAddress, 0, high);
    }
    // Runs of consecutive bytes, cut at every 16-byte line.
    std::vector<std::uint8_t> data;
    std::uint32_t next = start;
    while (it != bytes.end() && it->first == next && data.size() < 16 &&
           (data.empty() || next % 16 != 0)) {
      data.push_back(it->second);
      ++next;
      ++it;
    }
    hex::AppendRecord(out, hex::kData, static_cast<std::uint16_t>(start & 0xFFFF), data);
  }
  hex::AppendRecord(out, hex::kEndOfFile, 0, {});
  return out;
}

Comparison Compare(const Memory& memory, const HexBytes& file, bool eeprom, std::size_t keep) {
  Comparison result;
  auto differ = [&](std::string text) {
    if (result.first.size() < keep) result.first.push_back(std::move(text));
    ++result.differences;
  };
  const auto words = Words(file);
  for (std::uint32_t w = 0; w < kProgramWords; ++w) {
    const std::uint16_t have = memory.program[w];
    auto defined = words.find(w);
    if (defined == words.end()) {
      if (have != kErasedWord) {
        differ(Word("program", w, "memory %04X, not in the file (must stay erased)", have));
      }
    } else if (have != defined->second) {
      differ(Word("program", w, "memory %04X, file %04X", have,
                  static_cast<unsigned>(defined->second)));
    }
  }
  if (eeprom) {
    std::set<std::uint32_t> addresses;
    for (auto it = words.lower_bound(kEepromStart); it != words.end(); ++it) {
      addresses.insert(it->first);
    }
    for (auto it = memory.upper.lower_bound(kEepromStart); it != memory.upper.end(); ++it) {
      addresses.insert(it->first);
    }
    for (std::uint32_t w : addresses) {
      auto defined = words.find(w);
      auto stored = memory.upper.find(w);
      if (stored == memory.upper.end()) {
        differ(Word("EEPROM", w, "never written, file %04X", defined->second));
      } else if (defined == words.end()) {
        differ(Word("EEPROM", w, "memory %04X, not in the file", stored->second));
      } else if (stored->second != defined->second) {
        differ(Word("EEPROM", w, "memory %04X, file %04X", stored->second, defined->second));
      }
    }
  }
  return result;
}

}  // namespace veltra::sim
