// SPDX-License-Identifier: MIT
#include "hex/intel_hex.h"

#include <cassert>

namespace veltra::hex {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string Hex2(unsigned value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[value >> 4 & 0xF], kDigits[value & 0xF]};
}

std::string NotADigit(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x21 && byte < 0x7F) return std::string("'") + c + "' is not a hex digit";
  return "character 0x" + Hex2(byte) + " is not a hex digit";
}

// The record on one line (line end and trailing blanks taken off), or why
// there is none.
std::optional<std::string> Decode(std::string_view line, Record& record) {
  if (line.empty() || line.front() != ':') return "does not begin with ':'";
  const std::string_view digits = line.substr(1);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(digits.size() / 2);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    const int high = DigitValue(digits[i]);
    const int low = DigitValue(digits[i + 1]);
    if (high < 0) return NotADigit(digits[i]);
    if (low < 0) return NotADigit(digits[i + 1]);
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  if (digits.size() % 2 != 0) {
    if (DigitValue(digits.back()) < 0) return NotADigit(digits.back());
    return "odd number of hex digits";
  }
  if (bytes.size() < 5) return "record too short";
  if (bytes.size() != 5u + bytes[0]) {
    return "byte count " + Hex2(bytes[0]) + " does not match the record's length";
  }
  unsigned sum = 0;
  for (std::uint8_t b : bytes) sum += b;
  if (sum % 256 != 0) return "bad checksum";
  record.type = bytes[3];
  record.address = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
  record.data.assign(bytes.begin() + 4, bytes.end() - 1);
  return std::nullopt;
}

}  // namespace

ReadResult ReadRecords(std::string_view text, const ReadOptions& options) {
  ReadResult result;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t eol = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, eol);
    if (eol == std::string_view::npos) {
      text = {};
    } else {
      const bool crlf = text[eol] == '\r' && eol + 1 < text.size() && text[eol + 1] == '\n';
      text.remove_prefix(eol + (crlf ? 2 : 1));
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) {
      if (options.skip_empty_lines) continue;
      result.fault = Fault{number, "empty line"};
      return result;
    }
    Record record;
    record.line = number;
    if (auto why = Decode(line, record)) {
      result.fault = Fault{number, std::move(*why)};
      return result;
    }
    result.records.push_back(std::move(record));
  }
  return result;
}

void AppendRecord(std::string& out, std::uint8_t type, std::uint16_t address,
                  std::span<const std::uint8_t> data, std::string_view eol) {
  assert(data.size() <= 0xFF);
  const auto count = static_cast<unsigned>(data.size());
  unsigned sum = count + (address >> 8) + (address & 0xFFu) + type;
  out += ':';
  out += Hex2(count);
  out += Hex2(address >> 8);
  out += Hex2(address & 0xFFu);
  out += Hex2(type);
  for (std::uint8_t b : data) {
    out += Hex2(b);
    sum += b;
  }
  out += Hex2((0x100 - (sum & 0xFF)) & 0xFF);
  out += eol;
}

}  // namespace veltra::hex
