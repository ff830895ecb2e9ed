// SPDX-License-Identifier: MIT
// Intel HEX text, read strictly and written in one form: the simulated device,
// the image tool and the tests share it. The engine reads its records its own
// lenient way, the way the device's protocol has always been fed.
//
// The reader checks the form of each line and nothing else: which record
// types a caller accepts, where the data may lie and what follows the end
// record are the caller's to decide, from the records handed back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltra::hex {

inline constexpr std::uint8_t kData = 0x00;
inline constexpr std::uint8_t kEndOfFile = 0x01;
inline constexpr std::uint8_t kExtendedSegmentAddress = 0x02;
inline constexpr std::uint8_t kStartSegmentAddress = 0x03;
inline constexpr std::uint8_t kExtendedLinearAddress = 0x04;
inline constexpr std::uint8_t kStartLinearAddress = 0x05;

struct Record {
  std::size_t line = 0;  // 1-based number of the line it stands on
  std::uint8_t type = 0;
  std::uint16_t address = 0;
  std::vector<std::uint8_t> data;

  friend bool operator==(const Record&, const Record&) = default;
};

struct Fault {
  std::size_t line = 0;  // 1-based
  std::string reason;    // short and lower case, to follow "FILE:LINE: "
};

struct ReadOptions {
  // A line that is empty (or blanks only) is passed over; when false it is a
  // fault.
  bool skip_empty_lines = true;
};

struct ReadResult {
  std::vector<Record> records;  // in the order of the text, up to the fault
  std::optional<Fault> fault;   // the first line that is not a record
};

// Every line must be ':' followed by an even number of hex digits (either
// case) that hold count, address, type, `count` data bytes and a checksum
// that brings the sum of them all to 0 mod 256. Lines end in LF, CR LF or CR,
// the last one may end without; blanks (space, tab) at the end of a line are
// passed over.
ReadResult ReadRecords(std::string_view text, const ReadOptions& options = {});

// Appends one record as a line: upper-case digits, its checksum, then `eol`.
// At most 255 data bytes.
void AppendRecord(std::string& out, std::uint8_t type, std::uint16_t address,
                  std::span<const std::uint8_t> data, std::string_view eol = "\n");

}  // namespace veltra::hex
