// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>

#include "engine/image.h"

namespace veltra {
namespace {

// CR followed by LF counts as one line end, while a lone CR or a lone LF counts as one each; a
// final line end adds no empty entry, so "\r\n" gives one empty entry and the empty text gives
// none.
TEST(SplitLines, EveryKindOfLineEndGivesTheSameEntries) {
  using L = TStringList;
  struct Case {
    std::string text;
    L lines;
  };
  const std::vector<Case> cases{
      {":A\r\n:B\r\n", {":A", ":B"}},
      {":A\n:B\n", {":A", ":B"}},
      {":A\r:B\r", {":A", ":B"}},
      {":A\r\n:B", {":A", ":B"}},      // no line end after the last line
      {":A\n\r:B", {":A", "", ":B"}},  // LF then CR are two line ends
      {":A\r\n\r\n:B\r\n", {":A", "", ":B"}},
      {"", {}},
      {"\r\n", {""}},
      {":A\r\n:B\0:C\r\n", {":A", ":B"}},  // a NUL ends the text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(SplitLines(c.text), c.lines);
  }
}

// Find answers only the name PICPROG, and only once text is set, so one object can show first the
// missing case and then the found case.
class MapSource : public ResourceSource {
 public:
  std::optional<std::string> Find(const std::string& name) override {
    if (name == "PICPROG" && text) return *text;
    return std::nullopt;
  }
  std::optional<std::string> text;
};

// The same lines and error are reused: the failed lookup must leave lines empty, and the later
// success fills them with the two records, line ends removed.
TEST(LoadImageResource, FindsTheImageByNameOrSaysItIsMissing) {
  MapSource source;
  TStringList lines;
  std::string error;
  EXPECT_FALSE(LoadImageResource(source, "PICPROG", lines, error));
  EXPECT_EQ(error, "Resource PICPROG not found.");
  EXPECT_TRUE(lines.empty());

  source.text = ":020000040000FA\r\n:00000001FF\r\n";
  EXPECT_TRUE(LoadImageResource(source, "PICPROG", lines, error));
  EXPECT_EQ(lines, (TStringList{":020000040000FA", ":00000001FF"}));
}

// Creates a unique file under /tmp with mkstemp and writes the content into it; empty content is
// not written, which leaves a zero-length file, and the destructor removes the file.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/veltra-image-XXXXXX";
    const int fd = mkstemp(name);
    path = name;
    if (fd >= 0) {
      if (!content.empty() && ::write(fd, content.data(), content.size()) < 0) path.clear();
      ::close(fd);
    }
  }
  ~TempFile() { std::remove(path.c_str()); }
};

TEST(LoadImageFile, ReadsTextAndRefusesWhatIsNot) {
  TStringList lines;
  std::string error;

  TempFile good(":020000040000FA\n:00000001FF\n");
  EXPECT_TRUE(LoadImageFile(good.path, lines, error)) << error;
  EXPECT_EQ(lines.size(), 2u);

  struct Case {
    std::string path;
    std::string says;
  };
  // The nine bytes are given with an explicit length so that the embedded NULs stay in the
  // content.
  TempFile binary(
      std::string("\x7f"
                  "ELF\x02\x01\x01\0\0",
                  9));
  TempFile empty("");
  // Holds a non-ASCII byte inside an otherwise record-like line.
  TempFile latin(":02000000\xe9\x12\r\n");
  const std::vector<Case> bad{
      {"/nonexistent/picprog.hex", "Cannot read the image file"},
      {"/tmp", "Cannot read the image file"},
      {binary.path, "is not a text file"},
      {latin.path, "is not a text file"},
      {empty.path, "is empty"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.path);
    // Reset to a marker before each load so the check below shows that a failure leaves the
    // caller's list unchanged.
    lines = {"untouched"};
    EXPECT_FALSE(LoadImageFile(c.path, lines, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
    EXPECT_EQ(lines, TStringList{"untouched"});
  }
}

}  // namespace
}  // namespace veltra
