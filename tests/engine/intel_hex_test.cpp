// SPDX-License-Identifier: MIT
// The strict Intel HEX reader and the writer: what a line must be, where the
// first fault is, and that what is written reads back.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hex/intel_hex.h"

namespace veltra::hex {
namespace {

const Record kData30{1, kData, 0x0030, {0x02, 0x33, 0x7A}};

TEST(IntelHexRead, RecordsAndTheirLinesWhateverTheLineEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t end_line;  // the line the end record stands on
  };
  const Case cases[] = {
      {"LF", ":0300300002337A1E\n:00000001FF\n", 2},
      {"CR LF", ":0300300002337A1E\r\n:00000001FF\r\n", 2},
      {"CR", ":0300300002337A1E\r:00000001FF\r", 2},
      {"no end after the last line", ":0300300002337A1E\r\n:00000001FF", 2},
      {"lower case", ":0300300002337a1e\n:00000001ff\n", 2},
      {"blanks at line ends", ":0300300002337A1E \t\r\n:00000001FF  \n", 2},
      {"empty lines passed over, still counted", ":0300300002337A1E\n\n \r\n:00000001FF\n\n", 4},
      {"CR LF after CR", ":0300300002337A1E\r\r\n:00000001FF\r\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult read = ReadRecords(c.text);
    // gtest evaluates the streamed message only when the check fails, which is when fault holds a
    // value, so fault-> is never reached empty.
    EXPECT_FALSE(read.fault) << read.fault->line << ": " << read.fault->reason;
    // A Record's first field is its line, and == compares it too, so a miscounted line fails here.
    const std::vector<Record> expected{kData30, {c.end_line, kEndOfFile, 0, {}}};
    EXPECT_EQ(read.records, expected);
  }
}

TEST(IntelHexRead, FirstFaultWithItsLineAndTheRecordsBeforeIt) {
  struct Case {
    std::string text;
    bool skip_empty_lines;
    std::size_t line;
    const char* reason;
  };
  const std::string good = ":0300300002337A1E\r\n";
  const Case cases[] = {
      {good + "0300300002337A1E\r\n", true, 2, "does not begin with ':'"},
      {good + " :00000001FF\r\n", true, 2, "does not begin with ':'"},
      {good + ":00000001F\r\n", true, 2, "odd number of hex digits"},
      {good + ":00000001FG\r\n", true, 2, "'G' is not a hex digit"},
      {good + ":0000001FG\r\n", true, 2, "'G' is not a hex digit"},
      {good + ":0000 0001FF\r\n", true, 2, "character 0x20 is not a hex digit"},
      {good + ":00000001\r\n", true, 2, "record too short"},
      {good + ":\r\n", true, 2, "record too short"},
      {good + ":01000000FF\r\n", true, 2, "byte count 01 does not match the record's length"},
      {good + ":00000000AAFF\r\n", true, 2, "byte count 00 does not match the record's length"},
      {good + ":00000001FE\r\n", true, 2, "bad checksum"},
      {good + ":0300300002337A1F\r\n", true, 2, "bad checksum"},
      {good + "\r\n:00000001FF\r\n", false, 2, "empty line"},
      {good + " \t\r\n:00000001FF\r\n", false, 2, "empty line"},
      {good + good + ":00000001FE\r\n:00000001FG\r\n", true, 3, "bad checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // With skip_empty_lines false, an empty or blanks-only line is itself the fault.
    const ReadResult read = ReadRecords(c.text, {.skip_empty_lines = c.skip_empty_lines});
    ASSERT_TRUE(read.fault);
    EXPECT_EQ(read.fault->line, c.line);
    EXPECT_EQ(read.fault->reason, c.reason);
    ASSERT_EQ(read.records.size(), c.line - 1);
    EXPECT_EQ(read.records[0], kData30);
  }
}

TEST(IntelHexWrite, OneFormWithItsChecksum) {
  std::string out;
  AppendRecord(out, kData, 0x0030, kData30.data);
  // The last argument is the line end, "\n" when left out; checksum F9 is 0x100 minus 02+04+01.
  AppendRecord(out, kExtendedLinearAddress, 0, std::vector<std::uint8_t>{0x00, 0x01}, "\r\n");
  AppendRecord(out, kEndOfFile, 0, {}, "\r\n");
  EXPECT_EQ(out, ":0300300002337A1E\n:020000040001F9\r\n:00000001FF\r\n");
}

TEST(IntelHexWrite, ReadsBackWhatItWrote) {
  // 255 bytes at 0xFFFF are the largest count and address a record can hold, so the widest fields
  // must survive the round trip.
  std::vector<std::uint8_t> all(255);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  const std::vector<Record> records{
      {1, kData, 0xFFFF, all}, {2, kData, 0x0000, {0x00}}, {3, kEndOfFile, 0, {}}};
  std::string text;
  for (const Record& r : records) AppendRecord(text, r.type, r.address, r.data);
  const ReadResult read = ReadRecords(text);
  EXPECT_FALSE(read.fault);
  EXPECT_EQ(read.records, records);
}

}  // namespace
}  // namespace veltra::hex
