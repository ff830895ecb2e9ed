// SPDX-License-Identifier: MIT
// The command line's check of --image files: what it hands the engine, the
// built-in image, and the files it refuses before reading them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "job/image_gate.h"
#include "resources/embedded.h"
#include "tests/support/test_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace veltra::job {
namespace {

TEST(ImageGate, TheBuiltInImagePasses) {
  EmbeddedResources resources;
  const std::optional<std::string> text = resources.Find(kImageResourceName);
  ASSERT_TRUE(text.has_value());
  CheckedImage image;
  hex::Fault fault;
  EXPECT_TRUE(CheckImageText(*text, image, fault)) << fault.line << ": " << fault.reason;
  EXPECT_EQ(image.dataRecords, 1024u);
  // The engine walks the same records, line for line.
  EXPECT_EQ(image.lines, SplitLines(*text));
}

TEST(ImageGate, HandsOverTheRecordsAndCountsTheAreas) {
  // Lower case, trailing blanks, a start address (ignored), LF then CR LF
  // then CR: the engine gets each record back in one plain form.
  const std::string text =
      ":020000040000fa "
      "\n:0400000300001000e9\r\n:020010003412a8\r:02400000FF3F80\n:02420000550067\n:00000001ff\t\n";
  CheckedImage image;
  hex::Fault fault;
  ASSERT_TRUE(CheckImageText(text, image, fault)) << fault.line << ": " << fault.reason;
  EXPECT_EQ(image.lines, (TStringList{":020000040000FA", ":0400000300001000E9", ":020010003412A8",
                                      ":02400000FF3F80", ":02420000550067", ":00000001FF"}));
  EXPECT_EQ(image.dataRecords, 3u);
  EXPECT_EQ(image.configRecords, 1u);
  EXPECT_EQ(image.eepromRecords, 1u);
}

TEST(ImageGate, WordsTheDeviceHoldsPass) {
  // The largest values the words keep, a word repeated with its value, and
  // configuration words, which are never sent, with any value.
  const std::string text =
      ":020010003412A8\n:02001200FF3FAE\n:020010003412A8\n:04420000FF000100BA\n"
      ":0240000000FFBF\n:00000001FF\n";
  CheckedImage image;
  hex::Fault fault;
  EXPECT_TRUE(CheckImageText(text, image, fault)) << fault.line << ": " << fault.reason;
  EXPECT_EQ(image.dataRecords, 5u);
}

TEST(ImageGate, KeepsTheBytesItChecked) {
  // A result names the image by the hash of these bytes: they must be the
  // ones read and checked, not the file as it is by the time of the report.
  const std::string path = veltra::testing::TestPath("gate-bytes.hex");
  const std::string text = ":0400000301020304ef\r\n:00000001FF\r\n";
  std::ofstream(path, std::ios::binary) << text;
  CheckedImage image;
  std::string error;
  ASSERT_TRUE(LoadCheckedImageFile(path, image, error)) << error;
  std::ofstream(path, std::ios::binary) << ":00000001FF\n";
  EXPECT_EQ(image.text, text);
  std::remove(path.c_str());
}

#ifndef _WIN32
TEST(ImageGate, RefusesWhatIsNoRegularFileWithoutReadingIt) {
  const std::string dir = veltra::testing::CurrentTestDir().Path() + "/";
  const std::string fifo = dir + "veltra-gate.fifo";
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open would hang
  const std::string big = dir + "veltra-gate-big.hex";
  {
    std::ofstream f(big, std::ios::binary);
    f.seekp(static_cast<std::streamoff>(kMaxImageFileBytes));
    f.put('\n');
  }
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases{
      {fifo, "a FIFO"},
      {"/dev/zero", "a device"},
      {dir, "a directory"},
      {big, "larger than 4 MiB"},
      {dir + "veltra-gate-none.hex", "No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CheckedImage image;
    std::string error;
    EXPECT_FALSE(LoadCheckedImageFile(c.path, image, error));
    EXPECT_EQ(error.rfind(c.path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_TRUE(image.lines.empty());
  }
  unlink(fifo.c_str());
  unlink(big.c_str());
}
#endif

}  // namespace
}  // namespace veltra::job
