#include "sim/hex_file.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "protocol/memory_map.h"

namespace veltra::sim {
namespace {

std::optional<unsigned> Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;
}

std::string LineError(std::size_t number, const char* what) {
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

__attribute__((format(printf, 3, 4))) std::string Word(const char* area,
                                                       std::uint32_t address,
                                                       const char* detail, ...) {
  char filled[96];
  va_list args;
  va_start(args, detail);
  std::vsnprintf(filled, sizeof filled, detail, args);
  va_end(args);
  char text[160];
  std::snprintf(text, sizeof text, "%s word %04X: %s", area,
                static_cast<unsigned>(address), filled);
  return text;
}

void Record(std::string& out, unsigned type, unsigned address,
            const std::vector<std::uint8_t>& data) {
  char buf[16];
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) +
                 (address & 0xFF) + type;
  std::snprintf(buf, sizeof buf, ":%02X%04X%02X",
                static_cast<unsigned>(data.size()), address, type);
  out += buf;
  for (std::uint8_t b : data) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
    sum += b;
  }
  std::snprintf(buf, sizeof buf, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
  out += buf;
}

}  // namespace

bool ParseHex(std::string_view text, HexBytes& bytes, std::string& error) {
  std::uint32_t base = 0;
  std::size_t number = 0;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line[0] != ':') {
      error = LineError(number, "does not begin with ':'");
      return false;
    }
    std::vector<std::uint8_t> record;
    if (line.size() % 2 == 0) {
      error = LineError(number, "odd number of hexadecimal digits");
      return false;
    }
    for (std::size_t i = 1; i + 1 < line.size(); i += 2) {
      auto high = Digit(line[i]);
      auto low = Digit(line[i + 1]);
      if (!high || !low) {
        error = LineError(number, "not a hexadecimal digit");
        return false;
      }
      record.push_back(static_cast<std::uint8_t>(*high << 4 | *low));
    }
    if (record.size() < 5 || record.size() != 5u + record[0]) {
      error = LineError(number, "length does not match the byte count");
      return false;
    }
    unsigned sum = 0;
    for (std::uint8_t b : record) sum += b;
    if (sum % 256 != 0) {
      error = LineError(number, "bad record checksum");
      return false;
    }
    const unsigned count = record[0];
    const unsigned address = record[1] * 256u + record[2];
    switch (record[3]) {
      case 0x00:
        for (unsigned i = 0; i < count; ++i) bytes[base + address + i] = record[4 + i];
        break;
      case 0x01:
        return true;
      case 0x02:
      case 0x04:
        if (count != 2) {
          error = LineError(number, "address record without two data bytes");
          return false;
        }
        base = (record[4] * 256u + record[5]) << (record[3] == 0x02 ? 4 : 16);
        break;
      case 0x03:
      case 0x05:
        break;
      default:
        error = LineError(number, "unknown record type");
        return false;
    }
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
      Record(out, 0x04, 0, {static_cast<std::uint8_t>(upper >> 8),
                            static_cast<std::uint8_t>(upper & 0xFF)});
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
    Record(out, 0x00, start & 0xFFFF, data);
  }
  Record(out, 0x01, 0, {});
  return out;
}

Comparison Compare(const Memory& memory, const HexBytes& file, bool eeprom,
                   std::size_t keep) {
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
        differ(Word("EEPROM", w, "memory %04X, file %04X", stored->second,
                    defined->second));
      }
    }
  }
  return result;
}

}  // namespace veltra::sim
