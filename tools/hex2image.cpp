// SPDX-License-Identifier: MIT
// veltra-hex2image: turns the assembler's Intel HEX output into the firmware
// image that the loader carries.
//
//   veltra-hex2image INPUT.hex OUTPUT.hex
//
// The device's bootloader expects the whole of program memory, every record
// of the same size, so the image always has one shape whatever the program:
// an extended linear address record of 0, then 1,024 data records of 16 bytes
// covering byte addresses 0x0000-0x3FFF (8,192 words; the words the program
// does not use stay erased, 0x3FFF), then the end-of-file record, each line
// ended by CR LF, hex digits in upper case.
//
// The input may use any record size and record types 00, 01 and 04. Anything
// the image cannot carry is refused rather than dropped: data outside program
// memory (a configuration word or EEPROM data), a word wider than 14 bits, a
// byte given twice, a damaged record. On refusal nothing is written and the
// exit status is 1 (2 for a wrong command line).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hex/intel_hex.h"
#include "protocol/memory_map.h"

namespace veltra {
namespace {

constexpr std::uint32_t kProgramBytes = kProgramWords * 2;  // 0x4000
constexpr std::uint32_t kBytesPerRecord = 16;

class HexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string Hex(std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
    value >>= 4;
  }
  return out;
}

// Program memory as bytes in the order of the file: low byte of each word
// first. `given` remembers which bytes the input set, so that overlapping
// records are caught.
struct ProgramMemory {
  std::array<std::uint8_t, kProgramBytes> bytes{};
  std::array<bool, kProgramBytes> given{};
  std::size_t given_count = 0;

  ProgramMemory() {
    for (std::uint32_t i = 0; i < kProgramBytes; i += 2) {
      bytes[i] = kErasedWord & 0xFF;
      bytes[i + 1] = kErasedWord >> 8;
    }
  }

  std::uint16_t Word(std::uint32_t word_address) const {
    return static_cast<std::uint16_t>(bytes[2 * word_address] | (bytes[2 * word_address + 1] << 8));
  }
};

std::string LineError(std::size_t line, const std::string& reason) {
  return "line " + std::to_string(line) + ": " + reason;
}

void ReadHex(std::string_view text, ProgramMemory& memory) {
  const hex::ReadResult read = hex::ReadRecords(text);
  std::uint32_t base = 0;  // from the last type 04 record
  bool end_seen = false;
  for (const hex::Record& record : read.records) {
    try {
      if (end_seen) throw HexError("text after the end-of-file record");
      const std::size_t count = record.data.size();
      switch (record.type) {
        case hex::kData:
          for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t address = base + record.address + i;
            if (address >= kProgramBytes)
              throw HexError("data at byte address 0x" + Hex(address, address > 0xFFFF ? 8 : 4) +
                             " (word 0x" + Hex(address / 2, address / 2 > 0xFFFF ? 8 : 4) +
                             ") lies outside program memory (bytes 0x0000-0x3FFF); "
                             "the image carries no configuration word and no EEPROM data");
            if (memory.given[address])
              throw HexError("byte address 0x" + Hex(address, 4) + " is given twice");
            memory.given[address] = true;
            ++memory.given_count;
            memory.bytes[address] = record.data[i];
          }
          break;
        case hex::kEndOfFile:
          if (count != 0) throw HexError("end-of-file record with data");
          end_seen = true;
          break;
        case hex::kExtendedLinearAddress:
          if (count != 2) throw HexError("extended linear address record needs 2 data bytes");
          base = ((std::uint32_t{record.data[0]} << 8) | record.data[1]) << 16;
          break;
        default:
          throw HexError("record type " + Hex(record.type, 2) +
                         " is not supported (only 00, 01 and 04)");
      }
    } catch (const HexError& e) {
      throw HexError(LineError(record.line, e.what()));
    }
  }
  if (read.fault) {
    // Whatever stands after the end record is refused as such, record or not.
    throw HexError(LineError(read.fault->line,
                             end_seen ? "text after the end-of-file record" : read.fault->reason));
  }
  if (!end_seen) throw HexError("no end-of-file record");
  if (memory.given_count == 0) throw HexError("no program data");

  for (std::uint32_t w = 0; w < kProgramWords; ++w) {
    if (memory.Word(w) > kErasedWord)
      throw HexError("word 0x" + Hex(memory.Word(w), 4) + " at word address 0x" + Hex(w, 4) +
                     " is not a 14-bit value");
  }
}

std::string WriteImage(const ProgramMemory& memory) {
  static constexpr std::uint8_t kNoBase[] = {0x00, 0x00};
  static constexpr std::string_view kCrLf = "\r\n";
  std::string image;
  hex::AppendRecord(image, hex::kExtendedLinearAddress, 0x0000, kNoBase, kCrLf);
  for (std::uint32_t address = 0; address < kProgramBytes; address += kBytesPerRecord) {
    hex::AppendRecord(image, hex::kData, static_cast<std::uint16_t>(address),
                      std::span(&memory.bytes[address], kBytesPerRecord), kCrLf);
  }
  hex::AppendRecord(image, hex::kEndOfFile, 0x0000, {}, kCrLf);
  return image;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw HexError("cannot open " + path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw HexError("cannot read " + path);
  return text;
}

// Written beside the target and renamed over it, so that a failed run never
// leaves half an image behind.
void WriteFile(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw HexError("cannot create " + temporary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      throw HexError("cannot write " + temporary);
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw HexError("cannot replace " + path + ": " + error.message());
  }
}

}  // namespace
}  // namespace veltra

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: veltra-hex2image INPUT.hex OUTPUT.hex\n";
    return 2;
  }
  const std::string input = argv[1];
  const std::string output = argv[2];
  try {
    const std::string text = veltra::ReadFile(input);
    auto memory = std::make_unique<veltra::ProgramMemory>();
    try {
      veltra::ReadHex(text, *memory);
    } catch (const veltra::HexError& e) {
      throw veltra::HexError(input + ": " + e.what());
    }
    veltra::WriteFile(output, veltra::WriteImage(*memory));
  } catch (const veltra::HexError& e) {
    std::cerr << "veltra-hex2image: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
