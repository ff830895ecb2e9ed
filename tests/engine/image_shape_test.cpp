// SPDX-License-Identifier: MIT
// The committed firmware image must keep the shape the device's bootloader
// accepts, byte for byte: a damaged or regenerated-by-hand file would only
// show up on the device otherwise.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hex/intel_hex.h"
#include "protocol/memory_map.h"

namespace veltra {
namespace {

constexpr std::size_t kImageBytes = 46110;
constexpr std::size_t kImageLines = 1026;
constexpr std::size_t kDataRecords = 1024;

std::string ReadImage() {
  std::ifstream in(VELTRA_PICPROG_HEX, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << VELTRA_PICPROG_HEX;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Image {
  std::string text;
  hex::ReadResult read;  // no line may be empty
};

const Image& TheImage() {
  static const Image image = [] {
    Image i;
    i.text = ReadImage();
    i.read = hex::ReadRecords(i.text, {.skip_empty_lines = false});
    return i;
  }();
  return image;
}

// The lines hold records with valid checksums, and written again in the one
// form of the image (upper-case digits, CR LF after every line) the records
// give back the file to the byte: no lower case, no lone CR or LF, no blanks,
// nothing after the last line.
TEST(ImageShape, SizeLinesAndLineEnds) {
  const Image& image = TheImage();
  EXPECT_EQ(image.text.size(), kImageBytes);
  ASSERT_FALSE(image.read.fault) << "line " << image.read.fault->line << ": "
                                 << image.read.fault->reason;
  ASSERT_EQ(image.read.records.size(), kImageLines);
  std::string again;
  for (const hex::Record& r : image.read.records) {
    hex::AppendRecord(again, r.type, r.address, r.data, "\r\n");
  }
  auto [differs, _] = std::mismatch(image.text.begin(), image.text.end(), again.begin(),
                                    again.end());
  EXPECT_EQ(again.size(), image.text.size());
  EXPECT_TRUE(differs == image.text.end())
      << "not in the image's form from line " << std::count(image.text.begin(), differs, '\n') + 1;
}

TEST(ImageShape, FirstAndLastLines) {
  const std::string& text = TheImage().text;
  EXPECT_EQ(text.substr(0, 17), ":020000040000FA\r\n");
  ASSERT_GE(text.size(), 13u);
  EXPECT_EQ(text.substr(text.size() - 13), ":00000001FF\r\n");
}

// Lines 2 to 1025: 16-byte data records covering program memory in order,
// 14-bit words only.
TEST(ImageShape, DataRecordsCoverProgramMemoryWithValidWords) {
  const std::vector<hex::Record>& records = TheImage().read.records;
  ASSERT_EQ(records.size(), kImageLines);
  std::vector<std::uint16_t> words;
  for (std::size_t r = 0; r < kDataRecords; ++r) {
    const hex::Record& record = records[r + 1];
    SCOPED_TRACE("line " + std::to_string(record.line));
    EXPECT_EQ(record.type, hex::kData) << "record type";
    EXPECT_EQ(record.address, r * 16) << "address";
    ASSERT_EQ(record.data.size(), 16u) << "byte count";
    for (std::size_t i = 0; i < 16; i += 2) {
      const auto word = static_cast<std::uint16_t>(record.data[i] | (record.data[i + 1] << 8));
      EXPECT_LE(word, kErasedWord) << "word at word address " << words.size();
      words.push_back(word);
    }
  }
  ASSERT_EQ(words.size(), kProgramWords);
  // A real program, not an erased device: the reset vector holds code.
  EXPECT_NE(words[0], kErasedWord);
}

}  // namespace
}  // namespace veltra
