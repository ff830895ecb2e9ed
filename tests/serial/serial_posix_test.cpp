// SPDX-License-Identifier: MIT
// The termios backend against real pseudo-terminals: the test holds the
// master side and plays the device, the backend opens the slave path.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "serial/com.h"
#include "serial/posix_port.h"
#include "tests/support/test_dir.h"

namespace veltra {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
// All 32 bits set. The cases use it as the read interval, and with the multiplier, to pick the
// read rules that these values select.
constexpr std::uint32_t kMax = 0xFFFFFFFF;

// Measures wall time on the steady clock, so a change to the system clock cannot stretch or shrink
// a timing. The result keeps fractions of a millisecond.
double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Holds the master descriptor and the slave's path. Copying is deleted because the destructor
// closes the descriptor, and two copies would close it twice.
class Pty {
 public:
  Pty() {
    // O_NOCTTY keeps the test process from taking this terminal as its controlling terminal.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    // On any failure slave_ stays empty, so ok() turns false. A master that did open stays in
    // master_, and the destructor closes it.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    // ptsname hands back a name that the next call may overwrite, so it is copied into the string
    // at once.
    if (const char* name = ptsname(master_)) slave_ = name;
  }
  ~Pty() { CloseMaster(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return master_ >= 0 && !slave_.empty(); }
  const std::string& slave() const { return slave_; }

  // Loops because write may take only part of the bytes. It gives up silently on an error or a
  // zero, for example once the master is closed, so the port then sees fewer bytes than the step
  // listed.
  void Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // Everything the port sent, read until the line stays quiet for `quietMs`.
  std::string Drain(int quietMs = 100) {
    std::string out;
    char buf[4096];
    // Each pass polls afresh with the full quietMs. Drain therefore ends only after a whole quiet
    // period with no data, however long the data keeps coming.
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, quietMs) > 0 && (p.revents & POLLIN)) {
      const ssize_t n = read(master_, buf, sizeof buf);
      // An error or end of file also ends the drain, keeping what was read so far.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Can be called twice: master_ is set to -1 after the first close, so the destructor does not
  // close again. The hang-up steps use it to make the device go away.
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string slave_;
};

// What the device does, in ms from the start of the call under test;
// kBefore: done (and settled) before the call.
constexpr int kBefore = -1;
// The upper bound of a read that must end at once. Each such case is built
// so that the read a wrong rule makes waits 1,000 ms or more; a loaded
// machine (the sanitizer suite beside this one) stays well below this.
constexpr int kAtOnceMs = 400;
struct Step {
  // Milliseconds after Start() at which the step runs, or kBefore to run it in the constructor.
  int atMs;
  std::string bytes;    // sent by the device
  bool hangUp = false;  // the device goes away (the master closes)
};

// Replays a device's steps against a Pty. The untimed steps run at construction, and the timed
// ones run on one thread launched by Start(). The Pty must outlive the Script: in the tests the
// Script is declared after the Pty, so it is destroyed first.
class Script {
 public:
  // Runs the kBefore steps now, the rest on a thread timed from Start().
  Script(Pty& pty, std::vector<Step> steps) : pty_(pty), steps_(std::move(steps)) {
    // The steps run in list order. Only those marked kBefore run here, synchronously.
    bool any = false;
    for (const Step& s : steps_)
      if (s.atMs == kBefore) {
        Do(s);
        any = true;
      }
    // The 20 ms pause gives bytes sent before the call time to reach the slave side, so the read
    // under test finds them already there.
    if (any) std::this_thread::sleep_for(milliseconds(20));
  }
  ~Script() {
    // Joining waits for every timed step. A case whose device sends at 1000 ms keeps the test here
    // that long, even when the read ended at once.
    if (thread_.joinable()) thread_.join();
  }
  // Returns the time origin for both the steps and the caller's measurement. With no timed steps,
  // no thread is started.
  Clock::time_point Start() {
    const auto t0 = Clock::now();
    if (std::none_of(steps_.begin(), steps_.end(), [](const Step& s) { return s.atMs != kBefore; }))
      return t0;
    thread_ = std::thread([this, t0] {
      for (const Step& s : steps_) {
        if (s.atMs == kBefore) continue;
        // Each step sleeps until a fixed offset from t0, so delays do not add up: a step at 30 ms
        // runs at t0 + 30 whatever the earlier steps took.
        std::this_thread::sleep_until(t0 + milliseconds(s.atMs));
        Do(s);
      }
    });
    return t0;
  }

 private:
  // A hang-up step ignores its bytes.
  void Do(const Step& s) {
    if (s.hangUp)
      pty_.CloseMaster();
    else
      pty_.Send(s.bytes);
  }
  Pty& pty_;
  std::vector<Step> steps_;
  std::thread thread_;
};

// Uses a fresh opener for each call. The result is null when the backend refuses the path.
std::unique_ptr<SerialPort> OpenSlave(const Pty& pty) {
  PosixPortOpener opener;
  return opener.Open(pty.slave());
}

// Builds a string of exactly n bytes, zero bytes included, so the comparisons see everything
// handed over.
std::string Str(const std::uint8_t* p, std::uint32_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// ---- ReadFile: the timeout rules ------------------------------------------

struct ReadCase {
  const char* name;
  // The cases list interval, multiplier and constant for reading, then two write numbers; the
  // write test uses the fifth as the write limit.
  CommTimeouts timeouts;  // only the read fields matter
  std::vector<Step> device;
  std::uint32_t count;
  std::string expected;
  // minMs and maxMs bound the wall time from Start() to the end of ReadFile.
  double minMs;
  double maxMs;
};

// Lets gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadRules : public ::testing::TestWithParam<ReadCase> {};

// A read that ended late on a busy machine (the device's script or the
// reader held back) proves nothing either way: it is said, and run again. One
// that ends early, or hands over the wrong bytes in time, is a fault at once.
constexpr int kLateTries = 3;

// Retries only a read that was too slow, and only while attempts remain. On the last attempt it
// returns false, so the EXPECT_LE below reports the lateness. Early or wrong answers are never
// retried.
bool LateAgain(double ms, const ReadCase& c, int attempt) {
  if (ms <= c.maxMs || attempt == kLateTries) return false;
  std::printf("%s: took %.0f ms, more than the %.0f allowed: a busy machine, run %d again\n",
              c.name, ms, c.maxMs, attempt);
  return true;
}

// Worked bounds: the multiplier of 20 times a count of 5, plus a constant of 100, gives 200 ms,
// allowed to 350. With "ab" present, "cd" at 30 and an interval of 80, the read ends near 110 ms
// with "abcd". The "ef" at 400 would show up only under a wrong rule.
TEST_P(ReadRules, EndsWhenTheRuleSays) {
  const ReadCase& c = GetParam();
  // Each attempt builds a new Pty, port and Script, so nothing left over from a late run reaches
  // the next. The Script's destructor joins its thread before the loop goes round.
  for (int attempt = 1;; ++attempt) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    auto port = OpenSlave(pty);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(port->SetCommTimeouts(c.timeouts));

    Script script(pty, c.device);
    // The 16 extra bytes start at 0xEE, so a read that writes beyond the count changes
    // buf[c.count].
    std::vector<std::uint8_t> buf(c.count + 16, 0xEE);
    std::uint32_t got = 12345;
    const auto t0 = script.Start();
    // The read starts right after Start(), so the step offsets and the measured time share one
    // origin.
    const bool ok = port->ReadFile(buf.data(), c.count, got);
    const double ms = MsSince(t0);
    if (LateAgain(ms, c, attempt)) continue;

    EXPECT_TRUE(ok);
    EXPECT_EQ(Str(buf.data(), got), c.expected);
    EXPECT_EQ(buf[c.count], 0xEE) << "wrote past the count";
    EXPECT_GE(ms, c.minMs) << "took " << ms << " ms, allowed " << c.minMs << " to " << c.maxMs;
    EXPECT_LE(ms, c.maxMs) << "took " << ms << " ms, allowed " << c.minMs << " to " << c.maxMs
                           << ", in each of " << kLateTries << " runs";
    break;
  }
}

// Where a wrong rule would wait forever, the device sends more later on, so
// that the mistake shows as a late, longer answer instead of a hang.
INSTANTIATE_TEST_SUITE_P(
    Posix, ReadRules,
    ::testing::Values(
        ReadCase{
            "TotalIsMultiplierTimesCountPlusConstant", {0, 20, 100, 0, 0}, {}, 5, "", 200, 350},
        ReadCase{"TotalConstantAlone", {0, 0, 150, 0, 0}, {}, 3, "", 150, 300},
        ReadCase{"IntervalClockStartsAtTheFirstByte", {40, 0, 300, 0, 0}, {}, 4, "", 300, 450},
        ReadCase{"IntervalEndsTheReadAfterAGap",
                 {80, 0, 2000, 0, 0},
                 {{kBefore, "ab"}, {30, "cd"}, {400, "ef"}},
                 10,
                 "abcd",
                 110,
                 260},
        ReadCase{"IntervalZeroMeansNoIntervalRule",
                 {0, 0, 300, 0, 0},
                 {{kBefore, "abc"}, {50, "d"}},
                 10,
                 "abcd",
                 300,
                 450},
        // A read of many bytes is not woken for each: bytes that keep coming
        // closer than the interval keep it going, and it ends an interval
        // or so after the last of them.
        ReadCase{"ATrickleCloserThanTheIntervalKeepsAReadOfManyGoing",
                 {100, 0, 3000, 0, 0},
                 {{0, "a"},
                  {10, "b"},
                  {20, "c"},
                  {30, "d"},
                  {40, "e"},
                  {50, "f"},
                  {60, "g"},
                  {70, "h"},
                  {80, "i"},
                  {90, "j"},
                  {100, "k"}},
                 200,
                 "abcdefghijk",
                 200,
                 450},
        ReadCase{"CountPresentReturnsAtOnce",
                 {1000, 100, 5000, 0, 0},
                 {{kBefore, "wxyz"}},
                 4,
                 "wxyz",
                 0,
                 kAtOnceMs},
        ReadCase{"CountReachedAsBytesArrive",
                 {0, 0, 3000, 0, 0},
                 {{100, "12"}, {200, "34"}, {300, "56"}},
                 4,
                 "1234",
                 200,
                 350},
        ReadCase{"NoTimeoutsWaitForTheCount",
                 {0, 0, 0, 0, 0},
                 {{150, "ab"}, {250, "c"}},
                 3,
                 "abc",
                 250,
                 400},
        ReadCase{"MaxIntervalAloneTakesWhatIsThere",
                 {kMax, 0, 0, 0, 0},
                 {{kBefore, "xy"}, {1000, "zzzzzzzz"}},
                 10,
                 "xy",
                 0,
                 kAtOnceMs},
        ReadCase{"MaxIntervalAloneReturnsEmptyAtOnce",
                 {kMax, 0, 0, 0, 0},
                 {{1000, "zzzz"}},
                 4,
                 "",
                 0,
                 kAtOnceMs},
        ReadCase{"MaxIntervalAndMultiplierEndOnTheFirstBytes",
                 {kMax, kMax, 1000, 0, 0},
                 {{100, "q"}, {1000, "rrrr"}},
                 5,
                 "q",
                 100,
                 250},
        ReadCase{"MaxIntervalAndMultiplierWaitTheConstant",
                 {kMax, kMax, 150, 0, 0},
                 {{1000, "rrrr"}},
                 5,
                 "",
                 150,
                 300}),
    [](const auto& info) { return std::string(info.param.name); });

// Only timeouts are set, with no SetCommState, so this checks the state the opener itself leaves
// the line in. The read constant of 500 bounds the read if some of these bytes were swallowed.
TEST(PosixPort, OpenLineIsRawBeforeAnySetup) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  auto port = OpenSlave(pty);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->SetCommTimeouts({0, 0, 500, 0, 1000}));

  // CR, LF, ^C, XON, XOFF, DEL, ^D: a cooked line would translate, signal,
  // eat or echo these.
  const std::string in = "a\r\n\x03\x11\x13\x7f\x04";
  // Sent before the read. The count equals the input length, so the read ends as soon as all of it
  // has arrived.
  pty.Send(in);
  std::uint8_t buf[16];
  std::uint32_t got = 0;
  ASSERT_TRUE(port->ReadFile(buf, static_cast<std::uint32_t>(in.size()), got));
  EXPECT_EQ(Str(buf, got), in);

  // On a cooked line, output processing would change the LF or CR, and echo would add the input
  // bytes to what the master drains.
  const std::string out = "x\ny\r";
  std::uint32_t written = 0;
  ASSERT_TRUE(port->WriteFile(reinterpret_cast<const std::uint8_t*>(out.data()),
                              static_cast<std::uint32_t>(out.size()), written));
  EXPECT_EQ(written, out.size());
  EXPECT_EQ(pty.Drain(), out) << "output translated, or input echoed";
}

// ---- WriteFile, PurgeComm -----------------------------------------------------

TEST(PosixPort, WriteHandsOverEveryByte) {
  // The whole write is expected to get through, and the master reads all of it.
  Pty pty;
  ASSERT_TRUE(pty.ok());
  auto port = OpenSlave(pty);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->SetCommTimeouts(kDefaultTimeouts));
  std::string data(3000, '\0');
  // Because 7 is odd, each run of 256 positions holds every byte value once. Every control byte is
  // therefore sent and must arrive unchanged.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::uint32_t written = 0;
  EXPECT_TRUE(port->WriteFile(reinterpret_cast<const std::uint8_t*>(data.data()), 3000, written));
  EXPECT_EQ(written, 3000u);
  // Drain gathers all the reads until the line stays quiet, so 3000 bytes arriving in pieces still
  // compare as one string.
  EXPECT_EQ(pty.Drain(), data);
}

TEST(PosixPort, WriteStopsAtItsTimeoutWithAnExactCount) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  auto port = OpenSlave(pty);
  ASSERT_NE(port, nullptr);
  // Far more than the pseudo-terminal buffers while nobody reads.
  const std::uint32_t count = 1 << 20;
  // Only the fifth number is set: a fixed 200 ms limit for the whole write.
  ASSERT_TRUE(port->SetCommTimeouts({0, 0, 0, 0, 200}));
  std::vector<std::uint8_t> data(count, 'w');
  std::uint32_t written = 0;
  const auto t0 = Clock::now();
  EXPECT_TRUE(port->WriteFile(data.data(), count, written));
  const double ms = MsSince(t0);
  EXPECT_GE(ms, 200) << "took " << ms << " ms, allowed 200 to 350";
  EXPECT_LE(ms, 350) << "took " << ms << " ms, allowed 200 to 350";
  // written must lie strictly between 0 and count, and Drain(200) must find exactly that many
  // bytes. The reported count matches what the terminal really took.
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, count);
  EXPECT_EQ(pty.Drain(200).size(), written);
}

TEST(PosixPort, PurgeDropsPendingInput) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  auto port = OpenSlave(pty);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->SetCommTimeouts({0, 0, 200, 0, 0}));
  pty.Send("old");
  // The 30 ms let "old" reach the slave's input queue, so the purge has something to drop.
  std::this_thread::sleep_for(milliseconds(30));
  ASSERT_TRUE(port->PurgeComm(kPurgeAll));
  pty.Send("new");
  std::uint8_t buf[8];
  std::uint32_t got = 0;
  // Asks for 6 bytes with a 200 ms constant. Only the 3 bytes of "new" come, so the read ends by
  // its timeout. If the purge dropped nothing, the read would return "oldnew".
  EXPECT_TRUE(port->ReadFile(buf, 6, got));
  EXPECT_EQ(Str(buf, got), "new");
  // A purge with no flags set is refused.
  EXPECT_FALSE(port->PurgeComm(0));
}

// ---- Line settings --------------------------------------------------------------

struct StateCase {
  const char* name;
  Dcb set;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class LineSettings : public ::testing::TestWithParam<StateCase> {};

// Flag bits for enabling DTR and RTS in Dcb::Flags.
constexpr std::uint32_t kDtrEnable = 1u << 4;
constexpr std::uint32_t kRtsEnable = 1u << 12;

// Each field set must read back unchanged, Flags bit for bit, including the non-standard 56000.
TEST_P(LineSettings, ReadBackAsSet) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  auto port = OpenSlave(pty);
  ASSERT_NE(port, nullptr);
  const Dcb& want = GetParam().set;
  ASSERT_TRUE(port->SetCommState(want));
  Dcb now;
  ASSERT_TRUE(port->GetCommState(now));
  EXPECT_EQ(now.BaudRate, want.BaudRate);
  EXPECT_EQ(now.ByteSize, want.ByteSize);
  EXPECT_EQ(now.Parity, want.Parity);
  EXPECT_EQ(now.StopBits, want.StopBits);
  EXPECT_EQ(now.Flags, want.Flags);
}

INSTANTIATE_TEST_SUITE_P(
    Posix, LineSettings,
    ::testing::Values(StateCase{"BinaryOnly19200", {19200, 8, 0, 0, kDcbBinaryOnly}},
                      StateCase{"NonStandard56000", {56000, 8, 0, 0, kDcbBinaryOnly}},
                      StateCase{"TwoStopBits1200", {1200, 8, 0, 2, kDcbBinaryOnly}},
                      StateCase{"FlowControlAndLinesEnabled",
                                {115200, 8, 0, 0,
                                 kDcbBinaryOnly | (1u << 1) | (1u << 2) | (1u << 8) | (1u << 9) |
                                     kDtrEnable | kRtsEnable}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PosixPort, RefusedSettingsLeaveTheLineAsItWas) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  auto port = OpenSlave(pty);
  ASSERT_NE(port, nullptr);
  // The baseline every refused setting is checked against: 9600, 8 bits, no parity.
  const Dcb good{9600, 8, 0, 0, kDcbBinaryOnly};
  ASSERT_TRUE(port->SetCommState(good));
  const struct {
    const char* what;
    Dcb dcb;
  } bad[] = {
      {"nine data bits", {9600, 9, 0, 0, 1}},
      {"mark parity", {9600, 8, 3, 0, 1}},
      {"1.5 stop bits", {9600, 8, 0, 1, 1}},
      {"speed 0", {0, 8, 0, 0, 1}},
      // A pseudo-terminal is always 8 bits without parity, but takes the
      // speed: the change must be refused and undone, new speed included.
      {"7 bits even parity on a pty", {19200, 7, 2, 0, 1}},
      {"7 bits even parity at a non-standard speed", {56000, 7, 2, 0, 1}},
  };
  // Each bad setting must be refused and the line read back as 9600, 8, N. A half-applied change,
  // such as a new speed kept after a refused parity, fails the check.
  for (const auto& b : bad) {
    EXPECT_FALSE(port->SetCommState(b.dcb)) << b.what;
    Dcb now;
    ASSERT_TRUE(port->GetCommState(now));
    EXPECT_EQ(now.BaudRate, 9600u) << b.what;
    EXPECT_EQ(now.ByteSize, 8) << b.what;
    EXPECT_EQ(now.Parity, 0) << b.what;
  }
}

// ---- Opening -------------------------------------------------------------------

TEST(PosixPortOpener, PortIsExclusiveUntilClosed) {
  // A second open of the same path, even through the same opener in the same process, is refused.
  // Once the first port is destroyed, opening works again.
  Pty pty;
  ASSERT_TRUE(pty.ok());
  PosixPortOpener opener;
  auto first = opener.Open(pty.slave());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(opener.Open(pty.slave()), nullptr);
  first.reset();
  EXPECT_NE(opener.Open(pty.slave()), nullptr);
}

TEST(PosixPortOpener, RefusesAPortHeldByAnotherProgram) {
  // Programs that take the terminal one way only. Root opens through
  // exclusive mode, so the opener must notice it on its own.
  const struct {
    const char* how;
    bool exclusiveMode;
    bool lock;
  } holders[] = {{"TIOCEXCL alone", true, false}, {"flock alone", false, true}};
  for (const auto& h : holders) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    // O_NONBLOCK keeps the open from waiting on the line. Each holder takes the terminal one way
    // only, so the opener must detect both ways on its own.
    const int other = open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    if (h.exclusiveMode) {
      ASSERT_EQ(ioctl(other, TIOCEXCL), 0);
    }
    if (h.lock) {
      ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    }
    PosixPortOpener opener;
    EXPECT_EQ(opener.Open(pty.slave()), nullptr) << h.how;
    // Clears exclusive mode before closing, so the open that follows in this same iteration finds
    // the terminal free.
    ioctl(other, TIOCNXCL);
    close(other);
    EXPECT_NE(opener.Open(pty.slave()), nullptr) << h.how;
  }
}

// An ordinary program that simply opens the terminal, without locking.
TEST(PosixPortOpener, KeepsOutProgramsThatDoNotLock) {
  // A plain open of the slave while the port holds it must fail with EBUSY. This shows the opener
  // set exclusive mode rather than only taking a lock.
  Pty pty;
  ASSERT_TRUE(pty.ok());
  auto port = OpenSlave(pty);
  ASSERT_NE(port, nullptr);
  const std::string path = pty.slave();
  const auto plainOpen = [&path] {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // errno is saved before close, which may change it.
    const int error = errno;
    if (fd >= 0) close(fd);
    return fd >= 0 ? 0 : error;
  };
  if (geteuid() != 0) {
    EXPECT_EQ(plainOpen(), EBUSY);
    return;
  }
  // Root passes exclusive mode: try as nobody.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is dropped before the user, since after setuid the process could no longer change
    // its group. _exit skips the parent's exit handlers in the child.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(plainOpen() == EBUSY ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The child's exit code tells the cases apart: 0 is the expected EBUSY, 1 means the open went
  // through, 100 means dropping privileges failed.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "100: could not become nobody; 1: the open went through";
}

// A regular file, a device that is not a terminal, a missing path and a directory each give null.
// The missing path must not be created, and the file must keep its content.
TEST(PosixPortOpener, WhatIsNoPortGivesNothingAndCreatesNothing) {
  // A directory of this test's own, so the missing name cannot collide with a real device.
  const std::filesystem::path dir = testing::CurrentTestDir().Path();
  std::filesystem::create_directories(dir);
  const auto file = dir / "plain";
  { std::ofstream(file) << "content"; }
  const auto missing = dir / "ttyUSB0";

  PosixPortOpener opener;
  EXPECT_EQ(opener.Open(file.string()), nullptr);
  EXPECT_EQ(opener.Open("/dev/null"), nullptr);
  EXPECT_EQ(opener.Open(missing.string()), nullptr);
  EXPECT_EQ(opener.Open(dir.string()), nullptr);
  EXPECT_FALSE(std::filesystem::exists(missing));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "content");
}

// ---- OpenCom over the backend ----------------------------------------------------

struct ComOnPty : ::testing::Test {
  PosixPortOpener opener;
  std::vector<std::string> shown;
  Com com{opener, [this](const std::string& m) { shown.push_back(m); }};
};

TEST_F(ComOnPty, OpensSetsUpAndReopens) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  // The second round opens a path whose earlier handle was still held. Since the backend refuses a
  // second open of a held port, this passes only if OpenCom releases that handle first.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(com.OpenCom(pty.slave(), "19200")) << "round " << round;
    ASSERT_NE(com.PortHandle, nullptr);
    Dcb dcb;
    ASSERT_TRUE(com.PortHandle->GetCommState(dcb));
    EXPECT_EQ(dcb.BaudRate, 19200u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, kNoParity);
    EXPECT_EQ(dcb.StopBits, kOneStopBit);
    EXPECT_EQ(dcb.Flags, kDcbBinaryOnly);
    CommTimeouts timeouts;
    ASSERT_TRUE(com.PortHandle->GetCommTimeouts(timeouts));
    // OpenCom must also install the default timeouts.
    EXPECT_EQ(timeouts, kDefaultTimeouts);
  }
  // A successful open shows no message.
  EXPECT_TRUE(shown.empty());
}

TEST_F(ComOnPty, MissingOrHeldPortIsAnOpenError) {
  EXPECT_FALSE(com.OpenCom("/dev/no-such-serial-port", "19200"));
  EXPECT_EQ(com.PortHandle, nullptr);
  // A failed open must not create the missing path.
  EXPECT_FALSE(std::filesystem::exists("/dev/no-such-serial-port"));

  Pty pty;
  ASSERT_TRUE(pty.ok());
  // The holder uses the same opener as com, so OpenCom is refused by the exclusivity tested above.
  auto holder = opener.Open(pty.slave());
  ASSERT_NE(holder, nullptr);
  EXPECT_FALSE(com.OpenCom(pty.slave(), "19200"));
  EXPECT_EQ(com.PortHandle, nullptr);
  // Each of the two failures shows the same message once.
  EXPECT_EQ(shown, (std::vector<std::string>{"Open port error !", "Open port error !"}));
}

// ---- The device goes away -----------------------------------------------------

// The same shape as a read case: what the device does, then how long the
// read may take and what it must hand over.
using HangUpCase = ReadCase;

class HangUp : public ::testing::TestWithParam<HangUpCase> {};

// Worked bounds: with a hang-up before the call and a constant of 100, the read still takes about
// 100 ms. Hanging up at 50 ms with a multiplier of 10, a count of 4 and a constant of 200 gives
// 240 ms. Bytes at 10 ms with an interval of 60 end near 70 ms with "ab". With no timeouts, the
// read answers at once.
TEST_P(HangUp, ReadAnswersFalseAtItsOwnPace) {
  const HangUpCase& c = GetParam();
  for (int attempt = 1;; ++attempt) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    auto port = OpenSlave(pty);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(port->SetCommTimeouts(c.timeouts));
    Script script(pty, c.device);
    // 16 bytes covers every hang-up case's count.
    std::uint8_t buf[16];
    std::uint32_t got = 12345;
    const auto t0 = script.Start();
    const bool ok = port->ReadFile(buf, c.count, got);
    const double ms = MsSince(t0);
    if (LateAgain(ms, c, attempt)) continue;
    EXPECT_FALSE(ok);
    EXPECT_EQ(Str(buf, got), c.expected);
    EXPECT_GE(ms, c.minMs) << "took " << ms << " ms, allowed " << c.minMs << " to " << c.maxMs;
    EXPECT_LE(ms, c.maxMs) << "took " << ms << " ms, allowed " << c.minMs << " to " << c.maxMs
                           << ", in each of " << kLateTries << " runs";
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(Posix, HangUp,
                         ::testing::Values(HangUpCase{"TotalTimeoutStillPacesTheAnswer",
                                                      {0, 0, 100, 0, 0},
                                                      {{kBefore, "", true}},
                                                      1,
                                                      "",
                                                      100,
                                                      250},
                                           HangUpCase{"HangUpDuringTheReadWaitsOutTheTotal",
                                                      {0, 10, 200, 0, 0},
                                                      {{50, "", true}},
                                                      4,
                                                      "",
                                                      240,
                                                      390},
                                           HangUpCase{"IntervalAfterTheLastByte",
                                                      {60, 0, 0, 0, 0},
                                                      {{10, "ab"}, {30, "", true}},
                                                      10,
                                                      "ab",
                                                      70,
                                                      220},
                                           HangUpCase{"NoTimeoutAtAllAnswersAtOnce",
                                                      {0, 0, 0, 0, 0},
                                                      {{kBefore, "", true}},
                                                      1,
                                                      "",
                                                      0,
                                                      kAtOnceMs}),
                         [](const auto& info) { return std::string(info.param.name); });

// CPU time used by the whole process, all threads together, in milliseconds.
double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The hello loop reads with a 100 ms timeout until the device answers; a
// hang-up must not turn it into a spin.
TEST(PosixPortHangUp, RetryingReadsKeepTheirPaceWithoutSpinning) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  auto port = OpenSlave(pty);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->SetCommTimeouts({0, 0, 100, 0, 1000}));
  // The device is gone before any read, so every read meets the hung-up line.
  pty.CloseMaster();

  const int kReads = 10;
  const double cpu0 = CpuMs();
  const auto t0 = Clock::now();
  for (int i = 0; i < kReads; ++i) {
    std::uint8_t b = 0;
    std::uint32_t got = 99;
    const auto r0 = Clock::now();
    // Each read must fail, hand over nothing and still take its full 100 ms constant.
    EXPECT_FALSE(port->ReadFile(&b, 1, got));
    EXPECT_EQ(got, 0u);
    const double readMs = MsSince(r0);
    EXPECT_GE(readMs, 100) << "read " << i << " took " << readMs << " ms, allowed 100 or more";
  }
  const double wall = MsSince(t0);
  const double cpu = CpuMs() - cpu0;
  std::printf("hang-up: %d reads, wall %.1f ms, cpu %.3f ms (%.2f %%)\n", kReads, wall, cpu,
              100.0 * cpu / wall);
  // RecordProperty stores the figures in gtest's XML output alongside the printed line.
  RecordProperty("wall_ms", std::to_string(wall));
  RecordProperty("cpu_ms", std::to_string(cpu));
  EXPECT_GE(wall, kReads * 100.0) << "took " << wall << " ms, allowed " << kReads * 100.0 << " to "
                                  << kReads * 100.0 + 300;
  EXPECT_LE(wall, kReads * 100.0 + 300)
      << "took " << wall << " ms, allowed " << kReads * 100.0 << " to " << kReads * 100.0 + 300;
  // Ten paced reads take at least 1000 ms of wall time. A loop that kept waking on a descriptor
  // reporting ready would use far more than a fifth of that as CPU.
  EXPECT_LT(cpu, 0.2 * wall) << cpu << " ms of CPU in " << wall << " ms, allowed under 20 %";

  std::uint8_t x = 'x';
  std::uint32_t written = 99;
  const auto w0 = Clock::now();
  // A write to the hung-up line must fail with nothing written, well before its 1000 ms write
  // limit.
  EXPECT_FALSE(port->WriteFile(&x, 1, written));
  const double writeMs = MsSince(w0);
  EXPECT_LT(writeMs, kAtOnceMs) << "took " << writeMs << " ms, allowed under " << kAtOnceMs
                                << ": not its 1,000 ms timeout";
  EXPECT_EQ(written, 0u);
}

}  // namespace
}  // namespace veltra
