// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "engine/packet.h"
#include "tests/support/fakes.h"

namespace veltra::testing {
namespace {

TEST(HexPair, ReadsDigitsTheLenientWay) {
  struct Case {
    const char* pair;
    int value;
  };
  for (const Case& c : std::vector<Case>{{"00", 0x00},
                                         {"0A", 0x0A},
                                         {"a0", 0xA0},
                                         {"fF", 0xFF},
                                         {"3G", 0x03},  // a digit then a non-digit: the digit alone
                                         {"3 ", 0x03},
                                         {"G3", 0x00},  // a leading non-digit: 0
                                         {"  ", 0x00},
                                         {"x1", 0x00}}) {
    SCOPED_TRACE(c.pair);
    EXPECT_EQ(HexPair(c.pair[0], c.pair[1]), c.value);
  }
}

TEST(DataPacket, IsBuiltWordSwappedWithItsSum) {
  struct Case {
    const char* line;
    const char* packet;
  };
  const std::vector<Case> cases{
      // Two bytes at byte address 0x0010: word 0x0008, the pair swapped.
      {":020010003412A8", "E3 00 08 02 46 12 34"},
      {":020010003412a8", "E3 00 08 02 46 12 34"},
      {":02001000ab12ff", "E3 00 08 02 BD 12 AB"},  // lower case; the record checksum is wrong
      {":02001000AB1200", "E3 00 08 02 BD 12 AB"},
      {":00001000F0", "E3 00 08 00 00"},  // count 0: header and a zero sum
      {":00001000", "E3 00 08 00 00"},    // no checksum at all: it is never read
      // Two words; the sum wraps at 256.
      {":04001100FF3FFF3F00", "E3 00 08 04 7C 3F FF 3F FF"},
      // An odd count sends the record's own last byte, counted in the sum.
      {":03000000112233FF", "E3 00 00 03 66 22 11 33"},
      {":01000100AB53", "E3 00 00 01 AB AB"},
      // The top of program memory and the EEPROM area.
      {":023FFE00FF3F83", "E3 1F FF 02 3E 3F FF"},
      {":02420000AA0012", "E3 21 00 02 AA 00 AA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RecordFault fault;
    ASSERT_TRUE(CheckDataRecord(c.line, fault));
    const Packet p = BuildDataPacket(c.line);
    EXPECT_EQ(Hex(p.bytes.data(), p.size), c.packet);
  }
}

TEST(DataPacket, FullSizeRecordFillsTheBuffer) {
  std::string line = ":24000000";
  for (int i = 0; i < 36; ++i) line += "01";
  RecordFault fault;
  ASSERT_TRUE(CheckDataRecord(line, fault));
  const Packet p = BuildDataPacket(line);
  EXPECT_EQ(p.size, kTxBufSize);
  EXPECT_EQ(p.bytes[4], 36);
}

TEST(DataPacket, RecordsThatCannotBeSentAreRecognised) {
  struct Case {
    std::string line;
    std::optional<RecordFault> fault;
  };
  const std::vector<Case> cases{
      {":", RecordFault::TooShort},
      {":0200100", RecordFault::TooShort},
      {":25000000" + std::string(74, '0'), RecordFault::TooLong},
      {":FF000000", RecordFault::TooLong},
      {":24000000" + std::string(71, '0'), RecordFault::MissingData},
      {":1000000001020304", RecordFault::MissingData},
      {":01000000A", RecordFault::MissingData},
      {":01000000AB", std::nullopt},
      {":24000000" + std::string(72, '0'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RecordFault fault{};
    const bool ok = CheckDataRecord(c.line, fault);
    EXPECT_EQ(ok, !c.fault.has_value());
    if (c.fault) {
      EXPECT_EQ(fault, *c.fault);
    }
  }
}

}  // namespace
}  // namespace veltra::testing
