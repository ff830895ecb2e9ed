// SPDX-License-Identifier: MIT
// Records joined into longer packets: which neighbours join, that memory is
// the same either way, and the cause line of a joined packet that failed.
#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "hex/intel_hex.h"
#include "job/numbers.h"
#include "job/packet_join.h"
#include "resources/embedded.h"

namespace veltra::job {
namespace {

using Layout = std::vector<std::pair<unsigned, std::size_t>>;  // byte address, data bytes

// A record of `bytes` data bytes at `address` whose every word is told apart
// by its address and is a value the device keeps (14 bits, 8 in EEPROM).
std::string Record(unsigned address, std::size_t bytes) {
  std::vector<std::uint8_t> data;
  for (std::size_t i = 0; i < bytes; i += 2) {
    const unsigned word = (address + static_cast<unsigned>(i)) / 2;
    data.push_back(static_cast<std::uint8_t>(word));
    data.push_back(word >= 0x2100 ? 0 : static_cast<std::uint8_t>((word >> 8) & 0x3F));
  }
  std::string line;
  hex::AppendRecord(line, hex::kData, static_cast<std::uint16_t>(address), data, "");
  return line;
}

TStringList Image(const Layout& layout) {
  TStringList lines{":020000040000FA"};
  for (const auto& [address, bytes] : layout) lines.push_back(Record(address, bytes));
  lines.push_back(":00000001FF");
  return lines;
}

Layout DataLayout(const TStringList& lines) {
  Layout layout;
  for (const std::string& line : lines) {
    const hex::ReadResult read = hex::ReadRecords(line);
    EXPECT_FALSE(read.fault) << line;
    for (const hex::Record& r : read.records)
      if (r.type == hex::kData) layout.emplace_back(r.address, r.data.size());
  }
  return layout;
}

// Every byte the data records put in memory, by byte address.
std::map<unsigned, std::uint8_t> Memory(const TStringList& lines) {
  std::map<unsigned, std::uint8_t> bytes;
  for (const std::string& line : lines)
    for (const hex::Record& r : hex::ReadRecords(line).records)
      if (r.type == hex::kData)
        for (std::size_t i = 0; i < r.data.size(); ++i) bytes[r.address + i] = r.data[i];
  return bytes;
}

TEST(PacketJoin, WhichNeighboursJoin) {
  struct Case {
    const char* name;
    Layout in, out;
  };
  const std::vector<Case> cases{
      {"contiguous and aligned", {{0x0000, 16}, {0x0010, 16}}, {{0x0000, 32}}},
      {"four short ones in one window", {{0x40, 8}, {0x48, 8}, {0x50, 8}, {0x58, 8}}, {{0x40, 32}}},
      {"a gap", {{0x0000, 8}, {0x000C, 8}}, {{0x0000, 8}, {0x000C, 8}}},
      {"out of order", {{0x0010, 16}, {0x0000, 16}}, {{0x0010, 16}, {0x0000, 16}}},
      {"a window boundary", {{0x0010, 16}, {0x0020, 16}}, {{0x0010, 16}, {0x0020, 16}}},
      {"a record across a boundary", {{0x0008, 16}, {0x0018, 16}}, {{0x0008, 16}, {0x0018, 16}}},
      {"the last program window", {{0x3FE0, 16}, {0x3FF0, 16}}, {{0x3FE0, 32}}},
      {"EEPROM", {{0x4200, 16}, {0x4210, 16}, {0x4220, 4}}, {{0x4200, 32}, {0x4220, 4}}},
      // Never sent: left as the area rule finds it.
      {"configuration", {{0x4000, 8}, {0x4008, 8}}, {{0x4000, 8}, {0x4008, 8}}},
      {"an odd last record",
       {{0x0000, 16}, {0x0010, 16}, {0x0020, 16}},
       {{0x0000, 32}, {0x0020, 16}}},
      {"a short one joins a long one", {{0x0000, 16}, {0x0010, 6}}, {{0x0000, 22}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TStringList in = Image(c.in);
    JoinedImage joined;
    std::string error;
    ASSERT_TRUE(JoinRecords(in, kJoinedPacketBytes, joined, error)) << error;
    EXPECT_EQ(DataLayout(joined.lines), c.out);
    EXPECT_EQ(Memory(joined.lines), Memory(in));
    EXPECT_EQ(joined.lines.front(), in.front());
    EXPECT_EQ(joined.lines.back(), in.back());
    ASSERT_EQ(joined.origin.size(), joined.lines.size());
  }
}

TEST(PacketJoin, TheSerialNumberRecordJoinsItsNeighbours) {
  // The number's two words split the image's record at byte 0x200; joined,
  // the window goes in one packet with the number in it.
  const TStringList image = Image({{0x01F0, 16}, {0x0200, 16}, {0x0210, 16}});
  TStringList numbered;
  std::string error;
  ASSERT_TRUE(PlaceWords(image, 0x0105, {0x3412, 0x3456}, numbered, error)) << error;
  ASSERT_EQ(DataLayout(numbered),
            (Layout{{0x01F0, 16}, {0x0200, 10}, {0x020A, 4}, {0x020E, 2}, {0x0210, 16}}));
  JoinedImage joined;
  ASSERT_TRUE(JoinRecords(numbered, kJoinedPacketBytes, joined, error)) << error;
  EXPECT_EQ(DataLayout(joined.lines), (Layout{{0x01F0, 16}, {0x0200, 32}}));
  EXPECT_EQ(Memory(joined.lines), Memory(numbered));
  EXPECT_EQ(joined.origin[2].records, 4u);
  EXPECT_EQ(joined.origin[2].largestPart, 16u);
}

TEST(PacketJoin, TheBuiltInImageGoesInHalfThePackets) {
  EmbeddedResources resources;
  const std::optional<std::string> text = resources.Find(kImageResourceName);
  ASSERT_TRUE(text);
  const TStringList image = SplitLines(*text);
  JoinedImage joined;
  std::string error;
  ASSERT_TRUE(JoinRecords(image, kJoinedPacketBytes, joined, error)) << error;
  const Layout layout = DataLayout(joined.lines);
  ASSERT_EQ(layout.size(), 512u);
  for (std::size_t i = 0; i < layout.size(); ++i)
    EXPECT_EQ(layout[i], (std::pair<unsigned, std::size_t>(static_cast<unsigned>(32 * i), 32)));
  EXPECT_EQ(Memory(joined.lines), Memory(image));
}

TEST(PacketJoin, AnImageTheGateRefusesIsRefusedWithItsLine) {
  // Two values for one word: the join leaves both, the gate names the line.
  TStringList image = Image({{0x0000, 16}, {0x0010, 16}});
  image.insert(image.end() - 1, ":02000000FF3FC0");
  JoinedImage joined;
  std::string error;
  EXPECT_FALSE(JoinRecords(image, kJoinedPacketBytes, joined, error));
  EXPECT_NE(error.find("line 3: word 0000"), std::string::npos) << error;
}

TEST(PacketJoin, TheCauseLineNamesTheOptionOnlyForAJoinedPacket) {
  JoinedImage joined;
  std::string error;
  ASSERT_TRUE(JoinRecords(Image({{0x0000, 16}, {0x0010, 16}, {0x0040, 16}, {0x0050, 8}}),
                          kJoinedPacketBytes, joined, error));
  // Lines: 1 address record, 2 joined 16 + 16, 3 joined 16 + 8, 4 end.
  struct Case {
    WriteOutcome outcome;
    int line;
    bool atEnd;
    std::string cause;
    std::vector<std::uint8_t> answer = {0xE7, 0xE6};
  };
  const std::vector<Case> cases{
      {WriteOutcome::WrongAnswer, 2, false,
       "the device refused a 32-byte packet; without --packet-bytes it gets 16-byte ones"},
      {WriteOutcome::WrongAnswer, 3, false,
       "the device refused a 24-byte packet; without --packet-bytes it gets ones of at most 16 "
       "bytes"},
      // The packet was taken: only its status came late, or said another fault.
      {WriteOutcome::WrongAnswer,
       2,
       false,
       "that was a joined 32-byte packet; without --packet-bytes it gets 16-byte ones",
       {0xE7}},
      {WriteOutcome::WrongAnswer, 2, false, "", {0xE7, 0xE5}},
      {WriteOutcome::WrongAnswer, 2, false, "", {0xE7, 0xE8}},
      {WriteOutcome::NoAnswer, 2, false,
       "no answer to a 32-byte packet (a device that takes fewer bytes may not answer one); "
       "without --packet-bytes it gets 16-byte ones"},
      {WriteOutcome::WrongAnswer, 0, true, ""},
      {WriteOutcome::DeviceGone, 2, false, ""},
      {WriteOutcome::Written, 0, false, ""},
  };
  for (const Case& c : cases) {
    WriteResult r;
    r.outcome = c.outcome;
    r.line = c.line;
    r.atEndCommand = c.atEnd;
    r.answer = c.answer;
    EXPECT_EQ(JoinedPacketCause(joined, r), c.cause) << OutcomeName(c.outcome) << " " << c.line;
  }
  // A record that stood alone is the image's own: no word on the option.
  JoinedImage alone;
  ASSERT_TRUE(JoinRecords(Image({{0x0000, 16}}), kJoinedPacketBytes, alone, error));
  WriteResult r;
  r.outcome = WriteOutcome::WrongAnswer;
  r.line = 2;
  EXPECT_EQ(JoinedPacketCause(alone, r), "");
}

}  // namespace
}  // namespace veltra::job
