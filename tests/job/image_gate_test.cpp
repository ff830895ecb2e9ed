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
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include "tests/job/open_watch.h"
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
      {"/dev/zero", "a character device"},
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

#ifdef __linux__
// Opening a serial port raises DTR and RTS, which resets many a fixture's
// device, and opening a FIFO wakes whoever waits at its other end: a name
// that leads to one is refused by what it is, before anything opens it.
TEST(ImageGate, APortOrFifoBehindTheNameIsRefusedUnopened) {
  const std::string dir = veltra::testing::CurrentTestDir().Path() + "/";
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  ASSERT_EQ(symlink(terminal.c_str(), (dir + "port.hex").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "fifo.hex").c_str(), 0600), 0);
  ASSERT_EQ(symlink("fifo.hex", (dir + "to-fifo.hex").c_str()), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  const std::string sockPath = dir + "socket.hex";
  ASSERT_LT(sockPath.size(), sizeof at.sun_path);
  sockPath.copy(at.sun_path, sizeof at.sun_path - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  std::ofstream(dir + "sound.hex", std::ios::binary) << ":00000001FF\n";

  struct Case {
    std::string path;
    std::string reason;  // empty: a file that passes
  };
  const std::vector<Case> cases{
      {dir + "port.hex",
       "a character device (a port, a terminal), not an image file: left "
       "unopened"},
      {terminal, "a character device"},
      {dir + "fifo.hex", "a FIFO, not an image file: left unopened"},
      {dir + "to-fifo.hex", "a FIFO"},
      {sockPath, "a socket, not an image file: left unopened"},
      // The watch sees the open of a file that is read: it would see one
      // of the others.
      {dir + "sound.hex", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    veltra::testing::OpenWatch watch(c.path);
    ASSERT_TRUE(watch.Watching());
    CheckedImage image;
    std::string error;
    EXPECT_EQ(LoadCheckedImageFile(c.path, image, error), c.reason.empty()) << error;
    if (c.reason.empty()) {
      EXPECT_EQ(watch.Opens(), 1);
      continue;
    }
    EXPECT_EQ(error.rfind(c.path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(watch.Opens(), 0) << "opened before it was refused";
  }
  close(sock);
  close(master);
}
#endif

}  // namespace
}  // namespace veltra::job
