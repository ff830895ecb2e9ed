// The committed firmware image must keep the shape the device's bootloader
// accepts, byte for byte: a damaged or regenerated-by-hand file would only
// show up on the device otherwise.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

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

// Splits at CR LF only; a lone CR or LF stays inside the line, where the
// checks below catch it.
std::vector<std::string> SplitCrLf(const std::string& text, std::string& rest) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  rest = text.substr(start);
  return lines;
}

std::optional<std::vector<std::uint8_t>> UpperHexBytes(const std::string& digits) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (digits.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    int high = value(digits[i]), low = value(digits[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

struct Image {
  std::string text;
  std::vector<std::string> lines;
  std::string rest;  // what follows the last CR LF
};

const Image& TheImage() {
  static const Image image = [] {
    Image i;
    i.text = ReadImage();
    i.lines = SplitCrLf(i.text, i.rest);
    return i;
  }();
  return image;
}

TEST(ImageShape, SizeLinesAndLineEnds) {
  EXPECT_EQ(TheImage().text.size(), kImageBytes);
  ASSERT_EQ(TheImage().lines.size(), kImageLines);
  EXPECT_EQ(TheImage().rest, "") << "text after the last CR LF";
  for (std::size_t i = 0; i < TheImage().lines.size(); ++i)
    EXPECT_EQ(TheImage().lines[i].find_first_of("\r\n"), std::string::npos)
        << "lone CR or LF in line " << i + 1;
}

TEST(ImageShape, FirstAndLastLines) {
  ASSERT_EQ(TheImage().lines.size(), kImageLines);
  EXPECT_EQ(TheImage().lines.front(), ":020000040000FA");
  EXPECT_EQ(TheImage().lines.back(), ":00000001FF");
}

// Lines 2 to 1025: 16-byte data records covering program memory in order,
// each with a valid checksum and 14-bit words only.
TEST(ImageShape, DataRecordsCoverProgramMemoryWithValidWords) {
  ASSERT_EQ(TheImage().lines.size(), kImageLines);
  std::vector<std::uint16_t> words;
  for (std::size_t r = 0; r < kDataRecords; ++r) {
    const std::string& line = TheImage().lines[r + 1];
    SCOPED_TRACE("line " + std::to_string(r + 2) + ": " + line);
    ASSERT_EQ(line.size(), 43u);
    ASSERT_EQ(line[0], ':');
    auto bytes = UpperHexBytes(line.substr(1));
    ASSERT_TRUE(bytes) << "not upper-case hex";
    ASSERT_EQ(bytes->size(), 21u);
    EXPECT_EQ((*bytes)[0], 0x10) << "byte count";
    EXPECT_EQ(((*bytes)[1] << 8) | (*bytes)[2], static_cast<int>(r * 16)) << "address";
    EXPECT_EQ((*bytes)[3], 0x00) << "record type";
    std::uint8_t sum = 0;
    for (std::uint8_t b : *bytes) sum = static_cast<std::uint8_t>(sum + b);
    EXPECT_EQ(sum, 0) << "checksum";
    for (std::size_t i = 4; i < 20; i += 2) {
      const auto word = static_cast<std::uint16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8));
      EXPECT_LE(word, 0x3FFF) << "word at word address " << words.size();
      words.push_back(word);
    }
  }
  ASSERT_EQ(words.size(), 8192u);
  // A real program, not an erased device: the reset vector holds code.
  EXPECT_NE(words[0], 0x3FFF);
}

}  // namespace
}  // namespace veltra
