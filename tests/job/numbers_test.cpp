// SPDX-License-Identifier: MIT
// The numbers of a production line taken from files that other programs
// share: under the file's lock, from the file as it stands, in process and
// against a second process that holds the lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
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
  EXPECT_EQ(v.number, std::optional<std::uint64_t>(1001));
  EXPECT_EQ(v.bytes, (std::vector<std::uint8_t>{0xE9, 0x03}));
  EXPECT_EQ(ReadText(counter), "1002\n");
}

// A planner's script that holds flock(1) on the lock file holds the tool
// back as an fcntl lock does, and is named.
TEST(Numbers, AnFlockHeldByAnotherProgramIsWaitedFor) {
  Dir dir;
  const std::string counter = dir / "counter";
  Write(counter, "50\n");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t planner = fork();
  if (planner == 0) {
    const int fd = open((counter + ".lock").c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "L", 1) != 1) _exit(1);
    for (;;) pause();
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  close(ready[1]);

  SerialSource source;
  std::string error;
  EXPECT_FALSE(source.Open(Counter(counter, 0.2), error));
  EXPECT_EQ(error, counter + ".lock stayed locked for 0.2 s by process " + std::to_string(planner) +
                       " (an flock)");
  kill(planner, SIGKILL);
  waitpid(planner, nullptr, 0);
  ASSERT_TRUE(source.Open(Counter(counter, 2), error)) << error;
  SerialValue v;
  ASSERT_TRUE(source.Next(v, error)) << error;
  EXPECT_EQ(v.text, "50");
}

// Stations that run as different users share a counter in a folder open to
// all: root's lock file and advanced counter stay usable by the other user.
TEST(Numbers, TwoUsersTakeNumbersFromOneCounter) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to take a number as another user (nobody)";
  Dir dir;
  ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
  const std::string counter = dir / "c";
  Write(counter, "1900\n");
  ASSERT_EQ(chmod(counter.c_str(), 0666), 0);
  const mode_t oldMask = umask(022);  // as a root shell has it
  // A lock file that root made 0644 before, which is widened.
  Write(counter + ".lock", "");
  ASSERT_EQ(chmod((counter + ".lock").c_str(), 0644), 0);

  std::string error;
  std::vector<std::string> got;
  SerialSource root;
  ASSERT_TRUE(root.Open(Counter(counter), error)) << error;
  SerialValue v;
  ASSERT_TRUE(root.Next(v, error)) << error;
  got.push_back(v.text);

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t other = fork();
  if (other == 0) {
    close(out[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    SerialSource source;
    std::string why;
    SerialValue mine;
    const bool ok = source.Open(Counter(counter, 1), why) && source.Next(mine, why);
    const std::string text = ok ? mine.text : "error: " + why;
    if (write(out[1], text.data(), text.size()) < 0) _exit(4);
    _exit(ok ? 0 : 1);
  }
  close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(other, &status, 0);
  umask(oldMask);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 3) << "could not become nobody";
  got.push_back(said);

  ASSERT_TRUE(root.Next(v, error)) << error;
  got.push_back(v.text);
  EXPECT_EQ(got, (std::vector<std::string>{"1900", "1901", "1902"}));
  EXPECT_EQ(ReadText(counter), "1903\n");
  struct stat lock {};
  ASSERT_EQ(stat((counter + ".lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 0777, 0666u);
}

// Files a station must not take numbers from, each refused with why and
// left as it was.
TEST(Numbers, OddFilesAreRefusedWithTheirReasonAndLeftAsTheyWere) {
  struct Case {
    const char* name;
    bool list;
    std::string text;
    const char* hardLink;     // another name of the file, if any
    bool lockIsLink = false;  // FILE.lock a symbolic link to elsewhere
    std::string error;
  };
  const std::vector<Case> cases{
      {"a counter with a second name", false, "1900\n", "hc-other", false,
       "has 2 names (hard links): each name would get a lock of its own"},
      {"a list with a second name", true, "1900\n", "hc-other", false, "has 2 names"},
      {"a counter that starts with a byte-order mark", false,
       "\xEF\xBB\xBF"
       "900\n",
       nullptr, false, "starts with a UTF-8 byte-order mark (EF BB BF)"},
      {"a list that starts with a byte-order mark", true,
       "\xEF\xBB\xBF"
       "900\r\n",
       nullptr, false, "starts with a UTF-8 byte-order mark"},
      {"a lock file that is a symbolic link", false, "1900\n", nullptr, true,
       ".lock is a symbolic link: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    const std::string file = dir / "hc";
    Write(file, c.text);
    if (c.hardLink) fs::create_hard_link(file, dir / c.hardLink);
    if (c.lockIsLink) fs::create_symlink(dir / "elsewhere", file + ".lock");
    SerialConfig config;
    (c.list ? config.listFile : config.counterFile) = file;
    SerialSource source;
    std::string error;
    EXPECT_FALSE(source.Open(config, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.find("\xEF\xBB\xBF"), std::string::npos) << "the mark shown as a character";
    EXPECT_EQ(ReadText(file), c.text);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  }
  // A second name made while a run goes on stops the next number.
  Dir dir;
  const std::string file = dir / "hc";
  Write(file, "1900\n");
  SerialSource source;
  std::string error;
  ASSERT_TRUE(source.Open(Counter(file), error)) << error;
  fs::create_hard_link(file, dir / "hc-other");
  SerialValue v;
  EXPECT_FALSE(source.Next(v, error));
  EXPECT_NE(error.find("has 2 names"), std::string::npos) << error;
  EXPECT_EQ(ReadText(file), "1900\n");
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
  Write(list, "# plan\r\n700\r\n701\r\n");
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
  // Each line keeps its own end: CR LF as written on Windows, LF as appended.
  EXPECT_EQ(ReadText(list),
            "# plan\r\n# used: 700\r\n# used: 701\r\n# used: 0x2BE\n# used: 12 34 AB\n");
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

// Another program that shares the counter only moves it on. One that puts
// it back (an editor, a copy restored) would have a number this run already
// gave a device given to the next: refused with why, the file left as the
// other program made it.
TEST(Numbers, ACounterOrListPutBackByAnotherProgramIsRefused) {
  struct Case {
    const char* name;
    bool list;
    std::string first;                   // the file at the start
    std::vector<std::string> meanwhile;  // written back before each next number
    std::vector<std::string> got;
    std::string error;  // of the last Next; empty when every one was had
  };
  const std::vector<Case> cases{
      {"a counter put back",
       false,
       "400\n",
       {"400\n"},
       {"400"},
       "went back to 400 after this run had set it to 401 (having handed out 400): put back by "
       "another program? 400 may already be in a device"},
      {"a counter put further back",
       false,
       "400\n",
       {"399\n"},
       {"400"},
       "went back to 399 after this run had set it to 401"},
      {"a counter moved on, then put back",
       false,
       "400\n",
       {"500\n", "450\n"},
       {"400", "500"},
       "went back to 450 after this run had set it to 501 (having handed out 500)"},
      {"a counter moved on", false, "400\n", {"500\n"}, {"400", "500"}, ""},
      {"a list put back",
       true,
       "700\n701\n",
       {"700\n701\n"},
       {"700"},
       ": 700 was handed out by this run and is there unused again: put back by another "
       "program?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    const std::string file = dir / "numbers";
    Write(file, c.first);
    SerialConfig config = Counter(c.list ? "" : file);
    if (c.list) config.listFile = file;
    SerialSource source;
    std::string error;
    ASSERT_TRUE(source.Open(config, error)) << error;
    std::vector<std::string> got;
    SerialValue v;
    ASSERT_TRUE(source.Next(v, error)) << error;
    got.push_back(v.text);
    bool refused = false;
    for (const std::string& text : c.meanwhile) {
      Write(file, text);
      if (!source.Next(v, error)) {
        refused = true;
        break;
      }
      got.push_back(v.text);
    }
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(refused, !c.error.empty()) << error;
    if (!refused) continue;
    EXPECT_NE(error.find(file + (c.list ? "" : " ") + c.error), std::string::npos) << error;
    EXPECT_EQ(ReadText(file), c.meanwhile.back()) << "advanced after the refusal";
  }
}

// With no counter yet, --serial START makes it, and its lock file beside
// it: both get the same permissions, the umask's say included. An existing
// counter gives the lock file its own.
TEST(Numbers, TheLockFileHasTheCountersPermissions) {
  struct Case {
    const char* name;
    mode_t mask;
    int counterMode;  // -1: no counter yet
    mode_t expected;
  };
  const std::vector<Case> cases{
      {"a new counter under umask 077", 077, -1, 0600},
      {"a new counter under umask 022", 022, -1, 0644},
      {"a counter 0666 under umask 077", 077, 0666, 0666},
      {"a counter 0640 under umask 022", 022, 0640, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    const std::string counter = dir / "counter";
    if (c.counterMode >= 0) {
      Write(counter, "10\n");
      ASSERT_EQ(chmod(counter.c_str(), static_cast<mode_t>(c.counterMode)), 0);
    }
    SerialConfig config = Counter(counter);
    config.start = 10;
    const mode_t oldMask = umask(c.mask);
    SerialSource source;
    std::string error;
    const bool opened = source.Open(config, error);
    SerialValue v;
    const bool took = opened && source.Next(v, error);
    umask(oldMask);
    ASSERT_TRUE(took) << error;
    struct stat made {
    }, lock{};
    ASSERT_EQ(stat(counter.c_str(), &made), 0);
    ASSERT_EQ(stat((counter + ".lock").c_str(), &lock), 0);
    EXPECT_EQ(made.st_mode & 0777, c.expected);
    EXPECT_EQ(lock.st_mode & 0777, c.expected) << std::oct << "lock file 0" << (lock.st_mode & 0777)
                                               << ", counter 0" << (made.st_mode & 0777);
  }
}

}  // namespace
}  // namespace veltra::job
