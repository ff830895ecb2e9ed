// SPDX-License-Identifier: MIT
// The numbers of a production line taken from files that other programs
// share: under the file's lock, from the file as it stands, in process and
// against a second process that holds the lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "job/number_lock.h"
#include "job/numbers.h"
#include "tests/support/text_files.h"

namespace veltra::job {
namespace {

using testing::ReadText;
namespace fs = std::filesystem;

struct Dir {
  fs::path path;
  Dir() {
    char name[] = "/tmp/veltra-numbers-XXXXXX";
    path = mkdtemp(name);
  }
  ~Dir() { fs::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

SerialConfig Counter(const std::string& file, double lockSeconds = 5) {
  SerialConfig c;
  c.counterFile = file;
  c.lockSeconds = lockSeconds;
  return c;
}

// A second program on the same counter: it takes one number and, with the
// lock still held, tells the test and waits to be killed.
pid_t TakeAndHold(const SerialConfig& config) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    SerialSource source;
    std::string error;
    source.WhileLocked([&] {
      const char c = 'L';
      if (write(ready[1], &c, 1) != 1) _exit(3);
      for (;;) pause();
    });
    if (!source.Open(config, error)) _exit(1);
    SerialValue v;
    source.Next(v, error);
    _exit(2);  // never reached while the hook holds
  }
  close(ready[1]);
  char c = 0;
  const bool held = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  return held ? pid : -1;
}

TEST(Numbers, ALockHeldByAnotherProgramIsWaitedForAndDiesWithIt) {
  Dir dir;
  const std::string counter = dir / "counter";
  Write(counter, "1000\n");
  const pid_t holder = TakeAndHold(Counter(counter));
  ASSERT_GT(holder, 0);
  EXPECT_EQ(ReadText(counter), "1001\n");  // its number spent before it stopped

  SerialSource source;
  std::string error;
  // Held for longer than the wait: a clear refusal naming the file and who.
  EXPECT_FALSE(source.Open(Counter(counter, 0.2), error));
  EXPECT_NE(
      error.find(counter + ".lock stayed locked for 0.2 s by process " + std::to_string(holder)),
      std::string::npos)
      << error;

  // Killed with the lock held: the system drops it, the next program goes
  // on, and the holder's number is not given again.
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  int status = 0;
  waitpid(holder, &status, 0);
  ASSERT_TRUE(source.Open(Counter(counter, 2), error)) << error;
  SerialValue v;
  ASSERT_TRUE(source.Next(v, error)) << error;
  EXPECT_EQ(v.text, "1001");
  EXPECT_EQ(v.bytes, (std::vector<std::uint8_t>{0xE9, 0x03}));
  EXPECT_EQ(ReadText(counter), "1002\n");
}

TEST(Numbers, TwoSourcesOnOneCounterReadTheFileNotTheirMemory) {
  Dir dir;
  const std::string counter = dir / "counter";
  Write(counter, "7\n");
  SerialSource a, b;
  std::string error;
  ASSERT_TRUE(a.Open(Counter(counter), error)) << error;
  ASSERT_TRUE(b.Open(Counter(counter), error)) << error;
  std::vector<std::string> got;
  for (SerialSource* s : {&a, &b, &b, &a}) {
    SerialValue v;
    ASSERT_TRUE(s->Next(v, error)) << error;
    got.push_back(v.text);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"7", "8", "9", "10"}));
  EXPECT_EQ(ReadText(counter), "11\n");
  // No temporary left beside it; the lock file stays for the next program.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"counter", "counter.lock"}));
}

TEST(Numbers, ACounterBehindASymbolicLinkIsAdvancedAndTheLinkStays) {
  Dir dir;
  fs::create_directory(dir.path / "shared");
  const std::string target = dir / "shared/counter";
  Write(target, "40\n");
  const std::string link = dir / "counter";
  fs::create_symlink("shared/counter", link);  // relative, as a person makes it
  SerialSource source;
  std::string error;
  ASSERT_TRUE(source.Open(Counter(link), error)) << error;
  EXPECT_EQ(source.Target(), dir / "shared/counter");
  SerialValue v;
  ASSERT_TRUE(source.Next(v, error)) << error;
  EXPECT_EQ(v.text, "40");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadText(target), "41\n");
  EXPECT_TRUE(fs::exists(target + ".lock"));
}

TEST(Numbers, AListKeepsTheLinesAddedWhileItIsUsed) {
  Dir dir;
  const std::string list = dir / "list";
  Write(list, "# plan\r\n700\n701\n");
  SerialConfig c;
  c.listFile = list;
  SerialSource source;
  std::string error;
  ASSERT_TRUE(source.Open(c, error)) << error;
  SerialValue v;
  ASSERT_TRUE(source.Next(v, error)) << error;
  EXPECT_EQ(v.text, "700");
  // A planner adds numbers meanwhile, the last without a line end.
  std::ofstream(list, std::ios::app) << "0x2BE\n12 34 AB";
  std::vector<std::string> got;
  while (source.Next(v, error)) got.push_back(v.text);
  EXPECT_EQ(got, (std::vector<std::string>{"701", "0x2BE", "12 34 AB"}));
  EXPECT_EQ(v.bytes, (std::vector<std::uint8_t>{0x12, 0x34, 0xAB}));
  EXPECT_EQ(error, list + ": no unused serial number left");
  EXPECT_EQ(ReadText(list), "# plan\n# used: 700\n# used: 701\n# used: 0x2BE\n# used: 12 34 AB\n");
}

TEST(Numbers, ANumberThatDoesNotFitItsFormatIsRefusedBeforeItIsSpent) {
  struct Case {
    const char* name;
    std::string file, format;
    std::uint64_t devices;
    bool opens;
    std::string error;  // of Open, or else of the Next after the first
  };
  const std::vector<Case> cases{
      {"a counter beyond le16", "70000\n", "le16", 0, false, "does not fit in 2 bytes"},
      {"a counter beyond dec3", "1000\n", "dec3", 0, false, "has more than 3 digits"},
      {"the last of 3 devices beyond le16", "65534\n", "le16", 3, false, "the last of 3 devices"},
      {"a counter that reaches the end of le16", "65535\n", "le16", 0, true,
       "reached the end of its format: serial number 65536 does not fit in 2 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    const std::string counter = dir / "counter";
    Write(counter, c.file);
    SerialConfig config = Counter(counter);
    std::string error;
    ASSERT_TRUE(ParseSerialFormat(c.format, config.format, error));
    SerialSource source;
    const bool opened = source.Open(config, error, c.devices);
    ASSERT_EQ(opened, c.opens) << error;
    if (opened) {
      SerialValue v;
      ASSERT_TRUE(source.Next(v, error)) << error;
      EXPECT_FALSE(source.Next(v, error));
      EXPECT_EQ(ReadText(counter), "65536\n");  // not moved by the refusal
    } else {
      EXPECT_EQ(ReadText(counter), c.file);
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(Numbers, TheFilesBesideACounterAreKnownForWhatTheyAre) {
  Dir dir;
  fs::create_directory(dir.path / "sub");
  const std::string counter = dir / "counter";
  const struct {
    std::string path, what;
  } cases[] = {
      {counter + ".lock", "the lock file"},
      {counter + ".new", "the temporary file"},
      {counter + ".new-123-4", "the temporary file"},
      {dir / "sub/../counter.lock", "the lock file"},
      {counter + ".newer", ""},
      {dir / "sub/counter.lock", ""},
      {counter, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CompanionOf(counter, c.path), c.what) << c.path;
}

}  // namespace
}  // namespace veltra::job
