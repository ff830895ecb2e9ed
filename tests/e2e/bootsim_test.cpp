// SPDX-License-Identifier: MIT
// veltra-bootsim driven from the outside, the way the loader meets it: through
// the slave side of its pty, with every wait bounded.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hex/intel_hex.h"
#include "sim/device.h"
#include "sim/uart_clock.h"

namespace veltra {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The answers the bootloader firmware gives, one table for both (README,
// "Faults and their answers").
const Bytes kGood{0xE7, 0xE4};
const Bytes kBadSum{0xE7, 0xE5};
const Bytes kRefused{0xE7, 0xE6};

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

// A data packet for `words` at word address `w`, with a correct sum.
Bytes Packet(std::uint16_t w, const std::vector<std::uint16_t>& words) {
  Bytes data;
  unsigned sum = 0;
  for (std::uint16_t word : words) {
    data.push_back(static_cast<std::uint8_t>(word >> 8));
    data.push_back(static_cast<std::uint8_t>(word & 0xFF));
    sum += (word >> 8) + (word & 0xFF);
  }
  Bytes packet{0xE3, static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w & 0xFF),
               static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(sum & 0xFF)};
  packet.insert(packet.end(), data.begin(), data.end());
  return packet;
}

// An Intel HEX data record for `words` at word address `w` (low byte first).
std::string HexWords(std::uint32_t w, const std::vector<std::uint16_t>& words) {
  std::vector<std::uint8_t> data;
  for (std::uint16_t word : words) {
    data.push_back(static_cast<std::uint8_t>(word & 0xFF));
    data.push_back(static_cast<std::uint8_t>(word >> 8));
  }
  std::string line;
  hex::AppendRecord(line, hex::kData, static_cast<std::uint16_t>(2 * w), data);
  return line;
}

const char* const kHexEnd = ":00000001FF\n";

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/bootsim_test.XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string File(const std::string& name, const std::string& content) const {
    std::string path = path_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One veltra-bootsim process and our end of its line.
class Sim {
 public:
  ~Sim() {
    if (slave_ >= 0) close(slave_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) close(pidfd_);
  }

  // Starts the sim and reads its PORT line; false when no such line comes.
  bool Start(const std::vector<std::string>& args) {
    err_path_ = dir_.Path("stderr");
    int out[2];
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      std::vector<char*> argv{const_cast<char*>(VELTRA_BOOTSIM)};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(VELTRA_BOOTSIM, argv.data());
      _exit(127);
    }
    close(out[1]);
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    std::string line;
    const auto start = Clock::now();
    char c = 0;
    while (ElapsedMs(start) < 5000) {
      pollfd fd{out[0], POLLIN, 0};
      if (poll(&fd, 1, 5000 - static_cast<int>(ElapsedMs(start))) <= 0) break;
      if (read(out[0], &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    close(out[0]);
    if (line.rfind("PORT ", 0) != 0) return false;
    port_ = line.substr(5);
    return true;
  }

  void Open() {
    slave_ = open(port_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0) << port_;
    termios settings{};
    ASSERT_EQ(tcgetattr(slave_, &settings), 0);
    cfmakeraw(&settings);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &settings), 0);
  }

  // The host's speed on the line, as a loader sets it.
  void Speed(speed_t code) {
    termios settings{};
    ASSERT_EQ(tcgetattr(slave_, &settings), 0);
    cfsetispeed(&settings, code);
    cfsetospeed(&settings, code);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &settings), 0);
  }

  void CloseLine() {
    close(slave_);
    slave_ = -1;
  }

  void Send(const Bytes& bytes) {
    ASSERT_EQ(write(slave_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Up to `n` bytes, whatever has come within `timeout_ms`.
  Bytes Read(std::size_t n, int timeout_ms) {
    Bytes got;
    const auto start = Clock::now();
    while (got.size() < n) {
      const int left = timeout_ms - static_cast<int>(ElapsedMs(start));
      pollfd fd{slave_, POLLIN, 0};
      if (left <= 0 || poll(&fd, 1, left) <= 0 || !(fd.revents & POLLIN)) break;
      std::uint8_t buf[64];
      ssize_t r = read(slave_, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    return got;
  }

  Bytes Exchange(const Bytes& request, std::size_t n, int timeout_ms = 1000) {
    Send(request);
    return Read(n, timeout_ms);
  }

  // True when our side sees the far end hang up within `timeout_ms`.
  bool SeesHangup(int timeout_ms) {
    pollfd fd{slave_, POLLIN, 0};
    if (poll(&fd, 1, timeout_ms) <= 0) return false;
    if (fd.revents & POLLHUP) return true;
    std::uint8_t byte;
    return read(slave_, &byte, 1) <= 0;
  }

  // Exit status, or -1 when the sim has not ended within `timeout_ms`.
  int Wait(int timeout_ms = 5000) {
    pollfd fd{pidfd_, POLLIN, 0};
    if (poll(&fd, 1, timeout_ms) <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Signal(int signal) { kill(pid_, signal); }
  std::string Err() const { return Slurp(err_path_); }
  const std::string& port() const { return port_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int slave_ = -1;
  std::string port_;
  std::string err_path_;
};

TEST(Bootsim, WholeWriteAnsweredStoredAndEnded) {
  Sim sim;
  const std::string dump = sim.dir().Path("dump.hex");
  ASSERT_TRUE(sim.Start({"--dump", dump}));
  sim.Open();
  EXPECT_EQ(sim.Exchange({0xEA}, 1), Bytes{0xEB});
  // The example record: count 02, address 0010, data 34 12.
  EXPECT_EQ(sim.Exchange({0xE3, 0x00, 0x08, 0x02, 0x46, 0x12, 0x34}, 2), kGood);
  EXPECT_EQ(sim.Exchange({0xED}, 1), Bytes{0xE4});
  EXPECT_EQ(sim.Wait(), 0) << sim.Err();
  EXPECT_EQ(Slurp(dump), ":020010003412A8\n:00000001FF\n");
  EXPECT_NE(sim.Err().find("end command: yes (1 of 1)"), std::string::npos) << sim.Err();
}

struct CompareCase {
  const char* name;
  std::vector<Bytes> packets;
  std::string file;
  bool eeprom;
  int status;
};

TEST(Bootsim, CompareWithImage) {
  const CompareCase cases[] = {
      {"match", {Packet(8, {0x1234, 0x0ABC})}, HexWords(8, {0x1234, 0x0ABC}), false, 0},
      {"value differs", {Packet(8, {0x1234})}, HexWords(8, {0x1235}), false, 1},
      {"word written outside the image",
       {Packet(8, {0x1234}), Packet(0x1FFF, {0x0001})},
       HexWords(8, {0x1234}),
       false,
       1},
      {"image word never written", {Packet(8, {0x1234})}, HexWords(8, {0x1234, 0x0001}), false, 1},
      {"EEPROM differs, not compared",
       {Packet(0x2100, {0x0042})},
       HexWords(0x2100, {0x0043}),
       false,
       0},
      {"EEPROM differs", {Packet(0x2100, {0x0042})}, HexWords(0x2100, {0x0043}), true, 1},
      {"EEPROM matches",
       {Packet(0x2100, {0x0042, 0x0007})},
       HexWords(0x2100, {0x0042, 0x0007}),
       true,
       0},
      {"EEPROM written outside the image", {Packet(0x2100, {0x0042})}, "", true, 1},
      {"configuration words are not compared", {}, HexWords(0x2007, {0x3F72}), true, 0},
      {"image beyond 64 KiB via type 04",
       {Packet(8, {0x1234})},
       ":020000040000FA\n" + HexWords(8, {0x1234}),
       false,
       0},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    const std::string file = sim.dir().File("image.hex", c.file + kHexEnd);
    std::vector<std::string> args{"--compare", file};
    if (c.eeprom) args.push_back("--compare-eeprom");
    ASSERT_TRUE(sim.Start(args));
    sim.Open();
    for (const Bytes& packet : c.packets) EXPECT_EQ(sim.Exchange(packet, 2), kGood);
    EXPECT_EQ(sim.Exchange({0xED}, 1), Bytes{0xE4});
    EXPECT_EQ(sim.Wait(), c.status) << sim.Err();
  }
}

struct AnswerCase {
  const char* name;
  Bytes packet;
  Bytes answer;
  std::string stored;  // the whole of memory afterwards, as HEX records
};

TEST(Bootsim, PacketAnswersAndWhatIsStored) {
  Bytes most = Packet(0x0100, std::vector<std::uint16_t>(32, 0x0101));
  Bytes oversize{0xE3, 0x00, 0x00, 66, 66};
  oversize.insert(oversize.end(), 66, 0x01);
  Bytes bad_sum = Packet(8, {0x1234});
  bad_sum[4] ^= 0x01;
  const AnswerCase cases[] = {
      {"good", Packet(8, {0x1234}), kGood, HexWords(8, {0x1234})},
      {"count 0", {0xE3, 0x00, 0x08, 0x00, 0x00}, kGood, ""},
      {"bad sum", bad_sum, kBadSum, ""},
      {"count 66 is more than the chip takes", oversize, kRefused, ""},
      {"count 64 is the most", most, kGood,
       HexWords(0x0100, std::vector<std::uint16_t>(32, 0x0101))},
      {"odd count", {0xE3, 0x00, 0x08, 0x03, 0x4F, 0x12, 0x34, 0x09}, kRefused, ""},
      {"count 1", {0xE3, 0x00, 0x08, 0x01, 0x12, 0x12}, kRefused, ""},
      {"program word above 3FFF", Packet(8, {0x4000}), kRefused, ""},
      {"program word 3FFF", Packet(8, {0x3FFF}), kGood, HexWords(8, {0x3FFF})},
      {"EEPROM word above 00FF", Packet(0x2100, {0x0100}), kRefused, ""},
      {"EEPROM word", Packet(0x2100, {0x00AB}), kGood, HexWords(0x2100, {0x00AB})},
      {"configuration words", Packet(0x2007, {0x3F72}), kRefused, ""},
      {"past the EEPROM", Packet(0x2200, {0x0001}), kRefused, ""},
      {"across the end of program memory", Packet(0x1FFF, {0x0001, 0x0002}), kRefused, ""},
      {"command bytes inside a packet are data", Packet(8, {0x2AED, 0x23EA}), kGood,
       HexWords(8, {0x2AED, 0x23EA})},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    const std::string file = sim.dir().File("image.hex", c.stored + kHexEnd);
    ASSERT_TRUE(sim.Start({"--compare", file}));
    sim.Open();
    // Read one byte more than the answer: nothing else may follow it.
    EXPECT_EQ(sim.Exchange(c.packet, c.answer.size() + 1, 300), c.answer);
    EXPECT_EQ(sim.Exchange({0xED}, 1), Bytes{0xE4});
    EXPECT_EQ(sim.Wait(), 0) << sim.Err();
  }
}

struct FaultCase {
  const char* name;
  std::vector<std::string> args;
  Bytes at_once;        // answer to packet 2 within the first window
  int quiet_ms;         // how long that window is
  Bytes later;          // what comes after it, within two more seconds
  const char* applied;  // as the summary lists it
};

TEST(Bootsim, FaultsHitOnlyTheirPacket) {
  const Bytes extra{0xE7, 0xE4, 0x55, 0xAA, 0x00};
  const FaultCase cases[] = {
      {"no answer", {"--no-answer", "2"}, {}, 400, {}, "no-answer@2"},
      {"wrong answer", {"--wrong-answer", "2"}, {0xE7, 0x00}, 300, {}, "wrong-answer@2"},
      {"half answer", {"--half-answer", "2"}, {0xE7}, 300, {}, "half-answer@2"},
      {"extra bytes", {"--extra-bytes", "2"}, extra, 300, {}, "extra-bytes@2"},
      {"late answer", {"--late-answer", "2:400"}, {}, 300, kGood, "late-answer@2"},
      {"late by default past the read timeout",
       {"--late-answer", "2"},
       {},
       1300,
       kGood,
       "late-answer@2"},
      {"late and extra",
       {"--late-answer", "2:400", "--extra-bytes", "2"},
       {},
       300,
       extra,
       "extra-bytes@2, late-answer@2"},
      {"fault on another packet", {"--wrong-answer", "5"}, kGood, 300, {}, "none"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    ASSERT_TRUE(sim.Start(c.args));
    sim.Open();
    EXPECT_EQ(sim.Exchange(Packet(0, {1}), 2), kGood);
    EXPECT_EQ(sim.Exchange(Packet(1, {2}), 5, c.quiet_ms), c.at_once);
    if (c.later.empty()) {
      EXPECT_EQ(sim.Read(1, 200), Bytes{});
    } else {
      EXPECT_EQ(sim.Read(c.later.size(), 2000), c.later);
    }
    EXPECT_EQ(sim.Exchange(Packet(2, {3}), 3, 300), kGood);
    EXPECT_EQ(sim.Exchange({0xED}, 1), Bytes{0xE4});
    EXPECT_EQ(sim.Wait(), 0) << sim.Err();
    EXPECT_NE(sim.Err().find(std::string("faults applied: ") + c.applied + "\n"), std::string::npos)
        << sim.Err();
  }
}

TEST(Bootsim, HangupClosesTheLineWithoutStoringThePacket) {
  Sim sim;
  const std::string dump = sim.dir().Path("dump.hex");
  ASSERT_TRUE(sim.Start({"--hangup", "2", "--dump", dump}));
  sim.Open();
  EXPECT_EQ(sim.Exchange(Packet(8, {0x1234}), 2), kGood);
  sim.Send(Packet(9, {0x0001}));
  EXPECT_TRUE(sim.SeesHangup(1000));
  EXPECT_EQ(sim.Wait(), 3) << sim.Err();
  EXPECT_EQ(Slurp(dump), HexWords(8, {0x1234}) + kHexEnd);
  EXPECT_NE(sim.Err().find("stopped: hung up"), std::string::npos) << sim.Err();
}

struct PowerCase {
  const char* name;
  std::vector<std::string> args;
  int delay_ms;      // from the PORT line to the first hello
  long earliest_ms;  // first answer, counted from the first hello; -1: none
  long latest_ms;
};

TEST(Bootsim, OffTimeAndNeverHello) {
  const PowerCase cases[] = {
      {"off from the first hello", {"--off-ms", "300"}, 0, 300, 700},
      {"off window opens at the first hello, not at start", {"--off-ms", "300"}, 400, 300, 700},
      // Were the window counted from the first hello, the answer would take 600 ms.
      {"off from start, hello after it", {"--off-ms", "600", "--off-from-start"}, 700, 0, 300},
      {"off from start, hello during it", {"--off-ms", "300", "--off-from-start"}, 0, 250, 700},
      {"never hello", {"--never-hello"}, 0, -1, 800},
  };
  for (const PowerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    ASSERT_TRUE(sim.Start(c.args));
    sim.Open();
    std::this_thread::sleep_for(milliseconds(c.delay_ms));
    // As the loader waits: a hello, a short read, again.
    const auto first = Clock::now();
    Bytes got;
    while (got.empty() && ElapsedMs(first) < c.latest_ms) got = sim.Exchange({0xEA}, 1, 50);
    const long at = ElapsedMs(first);
    if (c.earliest_ms < 0) {
      EXPECT_TRUE(got.empty());
      sim.Signal(SIGTERM);
      EXPECT_EQ(sim.Wait(), 3);
      continue;
    }
    EXPECT_EQ(got, Bytes{0xEB});
    // On a busy machine an earlier hello's answer may come after the read
    // that gave up on it; it must not be taken for the end command's.
    while (!sim.Read(1, 200).empty()) {
    }
    EXPECT_GE(at, c.earliest_ms) << "answered after " << at << " ms, allowed " << c.earliest_ms
                                 << " to " << c.latest_ms << " ms";
    EXPECT_LE(at, c.latest_ms) << "answered after " << at << " ms, allowed " << c.earliest_ms
                               << " to " << c.latest_ms << " ms";
    EXPECT_EQ(sim.Exchange({0xED}, 1), Bytes{0xE4});
    EXPECT_EQ(sim.Wait(), 0) << sim.Err();
  }
}

TEST(Bootsim, LineRateAndDeviceTimeDelayAnswers) {
  Sim sim;
  // 1200 baud: 8.33 ms a byte.
  ASSERT_TRUE(sim.Start({"--baud", "1200", "--packet-us", "50000"}));
  sim.Open();
  auto start = Clock::now();
  EXPECT_EQ(sim.Exchange({0xEA}, 1), Bytes{0xEB});
  const long hello = ElapsedMs(start);
  EXPECT_GE(hello, 16) << "took " << hello << " ms, allowed 16 ms or more";  // a byte each way
  start = Clock::now();
  EXPECT_EQ(sim.Exchange(Packet(0, {1}), 2), kGood);
  // 7 bytes in, then 50 ms and the block's write (4 ms), then the status
  // byte out; its E7 went meanwhile.
  const long packet = ElapsedMs(start);
  EXPECT_GE(packet, 120) << "took " << packet << " ms, allowed 120 to under 600 ms";
  EXPECT_LT(packet, 600) << "took " << packet << " ms, allowed 120 to under 600 ms";
  EXPECT_EQ(sim.Exchange({0xED}, 1), Bytes{0xE4});
  EXPECT_EQ(sim.Wait(), 0) << sim.Err();
}

// The wire clock itself, where times are exact.
TEST(Bootsim, WireClockKeepsBytesAndAnswersInOrder) {
  sim::DeviceConfig config;
  config.baud = 1000;  // 10 ms a byte
  config.packet_us = 5000;
  config.write_times = sim::WriteTimes::Instant;
  const sim::Time t0{std::chrono::seconds(100)};
  sim::Device device(config, t0);
  std::vector<sim::Action> out;
  // All seven bytes read at once: the last one is on the wire until 70 ms.
  for (std::uint8_t b : Packet(0, {1})) device.Receive(b, t0, out);
  // Its E7 goes at once and is out at 80 ms; the status, ready at 75 ms,
  // follows it out at 90. A hello read at 10 ms still queues behind the
  // packet: it arrives at 80 ms, and its answer waits for the packet's.
  device.Receive(0xEA, t0 + milliseconds(10), out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].bytes, Bytes{0xE7});
  EXPECT_EQ(out[0].at - t0, milliseconds(70 + 10));
  EXPECT_EQ(out[1].bytes, Bytes{0xE4});
  EXPECT_EQ(out[1].at - t0, milliseconds(80 + 10));
  EXPECT_EQ(out[2].bytes, Bytes{0xEB});
  EXPECT_EQ(out[2].at - t0, milliseconds(90 + 10));
}

// A packet's device time is the chip's writes: the flash blocks and EEPROM
// bytes that do not already hold what it asks, each 4 ms at typical times.
// A program packet within two blocks has its E7 sent at once, every other
// packet both bytes after the writes, as our bootloader answers.
TEST(Bootsim, DeviceTimeIsTheWritesAndAnswersKeepTheBootloadersOrder) {
  struct Row {
    const char* what;
    Bytes packet;
    std::vector<std::pair<Bytes, int>> answers;  // bytes, ms after the packet
    unsigned blocks, eeprom;                     // writes so far, in all
  };
  const std::vector<std::uint16_t> eight(8, 0x0123);
  Bytes badSum = Packet(0x0200, {0x0001});
  badSum[4] ^= 1;
  const std::vector<Row> rows = {
      {"two blocks, erased", Packet(0x0100, eight), {{{0xE7}, 0}, {{0xE4}, 8}}, 2, 0},
      {"the same again", Packet(0x0100, eight), {{{0xE7}, 0}, {{0xE4}, 0}}, 2, 0},
      {"one word changed", Packet(0x0106, {0x0124}), {{{0xE7}, 0}, {{0xE4}, 4}}, 3, 0},
      {"three blocks: both after",
       Packet(0x0102, std::vector<std::uint16_t>(8, 0x0456)),
       {{kGood, 12}},
       6,
       0},
      {"sixteen words, joined: both after",
       Packet(0x0200, std::vector<std::uint16_t>(16, 0x0789)),
       {{kGood, 16}},
       10,
       0},
      {"EEPROM, three bytes", Packet(0x2100, {0x11, 0x22, 0x33}), {{kGood, 12}}, 10, 3},
      {"EEPROM, the same again", Packet(0x2100, {0x11, 0x22, 0x33}), {{kGood, 0}}, 10, 3},
      {"EEPROM, FF where it is erased", Packet(0x2110, {0xFF, 0x44}), {{kGood, 4}}, 10, 4},
      {"a wrong sum writes nothing", badSum, {{{0xE7}, 0}, {{0xE5}, 0}}, 10, 4},
  };
  sim::DeviceConfig config;  // typical times, an instant line
  const sim::Time t0{std::chrono::seconds(100)};
  sim::Device device(config, t0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    const sim::Time at = t0 + std::chrono::seconds(1 + i);
    std::vector<sim::Action> out;
    for (std::uint8_t b : rows[i].packet) device.Receive(b, at, out);
    ASSERT_EQ(out.size(), rows[i].answers.size());
    for (std::size_t a = 0; a < out.size(); ++a) {
      EXPECT_EQ(out[a].bytes, rows[i].answers[a].first);
      EXPECT_EQ(out[a].at - at, milliseconds(rows[i].answers[a].second));
    }
    EXPECT_EQ(device.stats().blocks_written, rows[i].blocks);
    EXPECT_EQ(device.stats().eeprom_bytes_written, rows[i].eeprom);
  }
  // The data sheet's worst time doubles it; instant writes cost nothing.
  for (auto [times, ms] : {std::pair{sim::WriteTimes::Worst, 16}, {sim::WriteTimes::Instant, 0}}) {
    config.write_times = times;
    sim::Device other(config, t0);
    std::vector<sim::Action> out;
    for (std::uint8_t b : Packet(0x0100, eight)) other.Receive(b, t0, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].at - t0, milliseconds(ms));
  }
}

// Two UARTs at different speeds: what the receiving one reads of the other's
// bytes, 8N1.
TEST(Bootsim, AUartAtAnotherSpeedReadsWrongBytesAndFramingErrors) {
  Bytes all;
  for (unsigned b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  unsigned long errors = 0;
  EXPECT_EQ(sim::Misclocked(all, 19200, 19200, true, errors), all);
  EXPECT_EQ(errors, 0u);
  struct Row {
    Bytes sent;
    unsigned tx, rx;
    Bytes read;
    unsigned long framingErrors;
  };
  const std::vector<Row> rows = {
      // Nine low bits at half the speed: one character of zeros whose stop
      // bit is still low.
      {{0x00}, 9600, 19200, {0x00}, 1},
      // A start bit half as long as the reader's: high again at its middle.
      {{0xFF}, 19200, 9600, {}, 0},
      // Nine low bits at twice the speed: four and a half of the reader's,
      // then the idle line.
      {{0x00}, 19200, 9600, {0xF8}, 0},
      // A hello at 9,600 to a device at 19,200: two bytes, neither a hello.
      {{0xEA}, 9600, 19200, {0x98, 0xFE}, 0},
  };
  for (const Row& r : rows) {
    errors = 0;
    EXPECT_EQ(sim::Misclocked(r.sent, r.tx, r.rx, true, errors), r.read)
        << r.tx << " to " << r.rx << ", " << static_cast<unsigned>(r.sent[0]);
    EXPECT_EQ(errors, r.framingErrors);
  }
}

// The device at 19,200 and a host that set 9,600: the hello never reaches it
// as a hello; at the device's own speed it does.
TEST(Bootsim, AHostAtTheWrongSpeedIsNotAnswered) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--baud", "19200"}));
  sim.Open();
  sim.Speed(B9600);
  EXPECT_EQ(sim.Exchange({0xEA}, 1, 300), Bytes{});
  sim.Speed(B19200);
  EXPECT_EQ(sim.Exchange({0xEA}, 1), Bytes{0xEB});
  EXPECT_EQ(sim.Exchange({0xED}, 1), Bytes{0xE4});
  EXPECT_EQ(sim.Wait(), 0) << sim.Err();
}

TEST(Bootsim, QuietLineDropsAPartPacket) {
  Sim sim;
  ASSERT_TRUE(sim.Start({}));
  sim.Open();
  sim.Send({0xE3, 0x00, 0x08});
  // The packet is given up after its gap; what follows within one more gap
  // is its tail, dropped, even when it holds a whole good packet.
  std::this_thread::sleep_for(milliseconds(700));
  EXPECT_EQ(sim.Exchange(Packet(8, {0x1234}), 2, 300), Bytes{});
  // Quiet for longer than a gap after the tail: a command again.
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_EQ(sim.Exchange({0xEA}, 1), Bytes{0xEB});
  // Within the gap the hello is the packet's sum byte, not a command.
  sim.Send({0xE3, 0x00, 0x08, 0x02});
  EXPECT_EQ(sim.Exchange({0xEA}, 1, 200), Bytes{});
  EXPECT_EQ(sim.Exchange({0x15, 0xD5}, 3, 300), kGood);
  // Bytes that are no command are passed over.
  EXPECT_EQ(sim.Exchange({0x00, 0x41}, 1, 200), Bytes{});
  EXPECT_EQ(sim.Exchange({0xED}, 1), Bytes{0xE4});
  EXPECT_EQ(sim.Wait(), 0) << sim.Err();
  EXPECT_NE(sim.Err().find("dropped 1)"), std::string::npos) << sim.Err();
  EXPECT_NE(sim.Err().find("stray 9,"), std::string::npos) << sim.Err();
}

TEST(Bootsim, SecondWriteAfterReopeningThePort) {
  Sim sim;
  const std::string file = sim.dir().File(
      "image.hex", HexWords(8, {0x1111}) + HexWords(0x20, {0x2222}) + kHexEnd);
  ASSERT_TRUE(sim.Start({"--writes", "2", "--compare", file}));
  for (const Bytes& packet : {Packet(8, {0x1111}), Packet(0x20, {0x2222})}) {
    sim.Open();
    EXPECT_EQ(sim.Exchange({0xEA}, 1), Bytes{0xEB});
    EXPECT_EQ(sim.Exchange(packet, 2), kGood);
    EXPECT_EQ(sim.Exchange({0xED}, 1), Bytes{0xE4});
    sim.CloseLine();
    // Still there after the first end command's linger.
    std::this_thread::sleep_for(milliseconds(300));
  }
  EXPECT_EQ(sim.Wait(), 0) << sim.Err();
}

TEST(Bootsim, NoEndCommandExitsThree) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int ends;    // end commands sent
    int signal;  // 0: none, wait for the timeout
    const char* stopped;
  };
  const Case cases[] = {
      {"timeout", {"--timeout-s", "1"}, 0, 0, "timed out"},
      {"one end of two", {"--timeout-s", "1", "--writes", "2"}, 1, 0, "timed out"},
      {"SIGTERM", {}, 0, SIGTERM, "signal"},
      {"SIGINT", {}, 0, SIGINT, "signal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    ASSERT_TRUE(sim.Start(c.args));
    sim.Open();
    EXPECT_EQ(sim.Exchange({0xEA}, 1), Bytes{0xEB});
    for (int i = 0; i < c.ends; ++i) {
      EXPECT_EQ(sim.Exchange({0xED}, 1), Bytes{0xE4});
    }
    if (c.signal) {
      EXPECT_EQ(sim.Wait(300), -1);  // it does not stop by itself
      sim.Signal(c.signal);
    }
    EXPECT_EQ(sim.Wait(3000), 3);
    EXPECT_NE(sim.Err().find(std::string("stopped: ") + c.stopped), std::string::npos) << sim.Err();
    EXPECT_NE(sim.Err().find("end command: no"), std::string::npos) << sim.Err();
  }
}

TEST(Bootsim, UsageErrorsExitTwoWithoutAPort) {
  TempDir dir;
  const std::string broken = dir.File("broken.hex", ":0200100034129A\n");  // bad checksum
  const std::vector<std::vector<std::string>> cases = {
      {"--frobnicate"},
      {"--writes", "0"},
      {"--no-answer", "0"},
      {"--late-answer", "2:soon"},
      {"--baud"},
      {"--off-ms", "-5"},
      {"--compare-eeprom"},
      {"--compare", dir.Path("missing.hex")},
      {"--compare", broken},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    Sim sim;
    EXPECT_FALSE(sim.Start(args));
    EXPECT_EQ(sim.Wait(), 2);
  }
}

TEST(Bootsim, LinkNamesThePortWhileItRuns) {
  Sim sim;
  const std::string link = sim.dir().Path("ttyVeltra");
  ASSERT_EQ(symlink("/nonexistent", link.c_str()), 0);  // an old one is replaced
  ASSERT_TRUE(sim.Start({"--link", link}));
  char target[256] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(sim.port(), target);
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 3);
  struct stat st {};
  EXPECT_NE(lstat(link.c_str(), &st), 0);

  // A file that is not a link is left alone.
  Sim refused;
  const std::string file = refused.dir().File("ttyVeltra", "keep");
  EXPECT_FALSE(refused.Start({"--link", file}));
  EXPECT_EQ(refused.Wait(), 2);
  EXPECT_EQ(Slurp(file), "keep");
}

}  // namespace
}  // namespace veltra
