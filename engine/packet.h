// SPDX-License-Identifier: MIT
// The bootloader's data packet, built from one Intel HEX data record line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/bootloader_protocol.h"
#include "protocol/memory_map.h"

namespace veltra {

// Two characters as a hexadecimal byte, read the lenient way the records have
// always been read: both digits give their value, a digit followed by a
// non-digit gives the first digit alone, a leading non-digit gives 0.
std::uint8_t HexPair(char first, char second);

// Why a data record line cannot become a packet.
enum class RecordFault {
  TooShort,     // fewer characters than count, address and type need
  TooLong,      // more data bytes than one packet carries
  MissingData,  // the line ends before the data its byte count announces
};

// Shortest line that holds ":", count, address and record type.
inline constexpr std::size_t kRecordHeaderChars = 9;

// Whether `line`, a record of type "00", can be turned into a packet without
// reading past its end or past the packet buffer; `fault` says why not.
bool CheckDataRecord(std::string_view line, RecordFault& fault);

// The word address W of a data record (its byte address div 2). The line must
// hold at least kRecordHeaderChars characters.
std::uint16_t RecordWordAddress(std::string_view line);

struct Packet {
  std::array<std::uint8_t, kTxBufSize> bytes{};
  std::size_t size = 0;
};

// The packet for a data record that passed CheckDataRecord: E3, W high, W low,
// count C, sum S of the C data bytes, then each word high byte first.
Packet BuildDataPacket(std::string_view line);

}  // namespace veltra
