// SPDX-License-Identifier: MIT
#include "engine/packet.h"

namespace veltra {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::uint8_t PairAt(std::string_view line, std::size_t pos) {
  return HexPair(line[pos], line[pos + 1]);
}

std::uint8_t ByteCount(std::string_view line) { return PairAt(line, 1); }

}  // namespace

std::uint8_t HexPair(char first, char second) {
  const int high = HexDigit(first);
  if (high < 0) return 0;
  const int low = HexDigit(second);
  if (low < 0) return static_cast<std::uint8_t>(high);
  return static_cast<std::uint8_t>(high * 16 + low);
}

bool CheckDataRecord(std::string_view line, RecordFault& fault) {
  const auto refuse = [&fault](RecordFault why) {
    fault = why;
    return false;
  };
  if (line.size() < kRecordHeaderChars) return refuse(RecordFault::TooShort);
  const std::size_t count = ByteCount(line);
  if (count > kMaxDataBytes) return refuse(RecordFault::TooLong);
  // The data run from position 9, two characters a byte; the record's own
  // checksum after them is never read, so it need not be there.
  if (line.size() < kRecordHeaderChars + 2 * count) return refuse(RecordFault::MissingData);
  return true;
}

std::uint16_t RecordWordAddress(std::string_view line) {
  const unsigned byteAddress = PairAt(line, 3) * 256u + PairAt(line, 5);
  return static_cast<std::uint16_t>(byteAddress / 2);
}

Packet BuildDataPacket(std::string_view line) {
  Packet p;
  const std::uint16_t w = RecordWordAddress(line);
  const std::uint8_t count = ByteCount(line);
  p.bytes[0] = kCmdData;
  p.bytes[1] = static_cast<std::uint8_t>(w >> 8);
  p.bytes[2] = static_cast<std::uint8_t>(w & 0xFF);
  p.bytes[3] = count;
  unsigned sum = 0;
  // The record holds each word low byte first; the device wants it high first.
  const std::size_t words = count / 2;
  for (std::size_t k = 0; k < words; ++k) {
    const std::uint8_t high = PairAt(line, 11 + 4 * k);
    const std::uint8_t low = PairAt(line, 9 + 4 * k);
    p.bytes[5 + 2 * k] = high;
    p.bytes[6 + 2 * k] = low;
    sum += high + low;
  }
  if (count % 2 != 0) {
    // A lone trailing byte has no partner to swap with: send the record's own
    // byte where it stands, and count it in the sum, so that the packet still
    // carries exactly the record's C data bytes and their sum.
    const std::uint8_t last = PairAt(line, 9 + 2 * (count - 1u));
    p.bytes[4 + count] = last;
    sum += last;
  }
  p.bytes[4] = static_cast<std::uint8_t>(sum & 0xFF);
  p.size = count + 5u;
  return p;
}

}  // namespace veltra
