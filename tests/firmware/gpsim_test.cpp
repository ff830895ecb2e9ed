// SPDX-License-Identifier: MIT
// The loader against our own bootloader running on a simulated PIC16F877A in
// gpsim: what the chip's memories hold afterwards, and the written program
// seen running.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "hex/intel_hex.h"
#include "tests/support/cli_paths.h"
#include "tests/support/gpsim_on_time.h"
#include "tests/support/gpsim_rig.h"
#include "tests/support/process.h"
#include "tests/support/text_files.h"

namespace veltra::testing {
namespace {

// The bootloader's own words and where it moves the application's first
// four (see firmware/veltra-boot.asm).
constexpr unsigned kKeptLow = 4;          // 0x0000-0x0003: its reset jump
constexpr unsigned kKeptHigh = 0x1E00;    // 0x1E00-0x1FFF: its code
constexpr unsigned kMovedWords = 0x1E04;  // the application's 0x0000-0x0003

// Program words of an Intel HEX text (erased words read 0x3FFF).
std::vector<int> ProgramWords(const std::string& path) {
  std::vector<int> words(0x2000, 0x3FFF);
  unsigned base = 0;
  for (const auto& r : hex::ReadRecords(ReadText(path)).records) {
    if (r.type == hex::kExtendedLinearAddress && r.data.size() == 2)
      base = static_cast<unsigned>((r.data[0] << 24) | (r.data[1] << 16));
    if (r.type != hex::kData) continue;
    for (std::size_t i = 0; i + 1 < r.data.size(); i += 2) {
      unsigned word = (base + r.address + static_cast<unsigned>(i)) / 2;
      if (word < words.size()) words[word] = r.data[i] | (r.data[i + 1] << 8);
    }
  }
  return words;
}

std::string Firmware(unsigned baud = 19200) {
  return std::string(VELTRA_FIRMWARE_DIR) + "/veltra-boot-16f877a-" + std::to_string(baud) + ".hex";
}

// The blink's half period in instruction cycles, from the program's source:
// the delay routine's count plus the three instructions of the loop
// (movlw, xorwf: one cycle each; goto: two).
unsigned long long HalfPeriodFromSource() {
  std::smatch m;
  std::string src = ReadText(VELTRA_PICPROG_ASM);
  if (!std::regex_search(src, m, std::regex("make ([0-9,]+) cycles"))) return 0;
  std::string digits = m[1];
  digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
  return std::stoull(digits) + 4;
}

struct CliRun {
  Child cli;
  bool finished = false;
  std::string Trace() const { return "stdout:\n" + cli.outText + "\nstderr:\n" + cli.errText; }
};

CliRun WriteWithCli(const std::string& port, std::vector<std::string> extra = {}, int ms = 120000) {
  std::vector<std::string> argv{kCli, "--port", port, "--wait-timeout", "60"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  CliRun r;
  r.cli = Child::Start(argv);
  r.finished = r.cli.Wait(ms);
  return r;
}

// A later Write into a chip that has been on (and may be running the
// program), on a line without modem lines: the person switches the device
// off and on again once the loader asks for it.
CliRun WriteSwitchingOn(const GpsimChip& chip, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{kCli, "--port", chip.port, "--wait-timeout", "60"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  CliRun r;
  r.cli = Child::Start(argv);
  if (!r.cli.ReadUntil("Please! Turn device power ON", 20000)) return r;
  chip.Command("supply off");
  chip.Command("supply on");
  r.finished = r.cli.Wait(120000);
  return r;
}

// Every word outside the bootloader's own equals the image; the image's
// first words sit where the bootloader moved them.
void ExpectImageWritten(const std::vector<int>& rom, const std::vector<int>& image) {
  ASSERT_EQ(rom.size(), 0x2000u);
  int wrong = 0;
  for (unsigned a = kKeptLow; a < kKeptHigh; ++a) {
    if (rom[a] != image[a] && wrong++ < 5)
      ADD_FAILURE() << "word 0x" << std::hex << a << " is 0x" << rom[a] << ", image 0x" << image[a];
  }
  EXPECT_EQ(wrong, 0);
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(rom[kMovedWords + i], image[i]) << "moved word " << i;
}

// The written program toggles RB0 with the period its source gives.
void ExpectBlinking(GpsimChip& chip, const std::string& after) {
  const unsigned long long half = HalfPeriodFromSource();
  ASSERT_GT(half, 1000000u);
  // The first two edges are the pin becoming an output and the program's
  // first toggle a few cycles later; the blink is measured after them.
  std::vector<unsigned long long> edges;
  for (int i = 0; i < 400 && edges.size() < 6; ++i) {
    edges = chip.ProbeEdges(after);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(edges.size(), 6u) << chip.Log();
  for (std::size_t i = edges.size() - 3; i < edges.size(); ++i) {
    double got = static_cast<double>(edges[i] - edges[i - 1]);
    EXPECT_NEAR(got / static_cast<double>(half), 1.0, 0.03)
        << "half period " << got << " cycles, source says " << half;
  }
}

// The flash blocks a Write of `image` must erase and write into a chip that
// holds `before`: those whose words differ, block 0 (the application's reset
// words) where the bootloader keeps them.
std::set<unsigned> BlocksThatDiffer(const std::vector<int>& before, const std::vector<int>& image) {
  std::set<unsigned> blocks;
  for (unsigned a = 0; a < kKeptHigh; ++a)
    if (before[a] != image[a]) blocks.insert(a < 4 ? kMovedWords : a & ~3u);
  return blocks;
}

// What the chip erased and wrote since `mark`, and the longest pause between
// a packet's two answer bytes: never more than half the loader's 50 ms, which
// leaves room for an adapter's latency and a busy host.
void ExpectWrites(const GpsimChip& chip, const std::string& mark, const std::set<unsigned>& blocks,
                  unsigned eepromBytes) {
  const auto wear = chip.Writes(mark);
  const std::set<unsigned> written(wear.blockAddresses.begin(), wear.blockAddresses.end());
  EXPECT_EQ(wear.blockAddresses.size(), written.size()) << "a block written twice";
  EXPECT_EQ(written, blocks);
  EXPECT_EQ(wear.eepromBytes, eepromBytes);
  const double gap = chip.WorstAnswerGapMs(mark);
  std::cout << mark << ": " << wear.blocks << " flash blocks and " << wear.eepromBytes
            << " EEPROM bytes erased and written, longest pause between answer bytes " << gap
            << " ms\n";
  EXPECT_LE(gap, 25.0) << "longest pause " << gap << " ms, allowed 25 ms";
}

// The built-in image into a chip that holds only our bootloader, at the data
// sheet's worst write times, in each framing at three speeds: memory equal,
// the program runs, only the blocks that hold its words are written. At
// 115,200 the same image goes in a second time, and nothing is written; the
// joined Write there goes over RFC 2217, whose SET-BAUDRATE sets the speed.
struct Framing {
  const char* name;
  std::vector<std::string> args;
  int packets;
  unsigned baud;
  const char* link = "pty";
};
void PrintTo(const Framing& f, std::ostream* os) { *os << f.name; }

class GpsimWholeImage : public ::testing::TestWithParam<Framing> {};

TEST_P(GpsimWholeImage, TheCliWritesTheImageAtWorstWriteTimesAndTheProgramRuns) {
  RunOnTime([&] {
    const Framing& f = GetParam();
    GpsimChip chip;
    const bool rfc2217 = std::string(f.link) == "rfc2217";
    ASSERT_TRUE(chip.Start(
        rfc2217
            ? GpsimChip::Setup{.hex = Firmware(f.baud),
                               .link = "rfc2217",
                               .supplyDelayMs = 500,
                               .writeTimes = "worst"}
            : GpsimChip::Setup{.hex = Firmware(f.baud), .supplyAtMs = 500, .writeTimes = "worst"}))
        << chip.Log();
    std::vector<std::string> args{"--json", "--baud", std::to_string(f.baud)};
    args.insert(args.end(), f.args.begin(), f.args.end());
    chip.Command("mark first");
    CliRun r = WriteWithCli(chip.port, args);
    ASSERT_TRUE(r.finished) << r.Trace();
    EXPECT_EQ(r.cli.status, 0) << r.Trace();
    EXPECT_NE(r.cli.outText.find(kAllOk), std::string::npos) << r.Trace();
    EXPECT_NE(r.cli.outText.find("\"packets\":" + std::to_string(f.packets) + ","),
              std::string::npos)
        << r.Trace();
    const std::vector<int> image = ProgramWords(kImage);
    ExpectWrites(chip, "control mark first",
                 BlocksThatDiffer(std::vector<int>(0x2000, 0x3FFF), image), 0);
    chip.Command("mark written");
    ExpectBlinking(chip, "control mark written");
    if (f.baud == 115200) {
      chip.Command("mark again");
      // Over RFC 2217 the loader's reset pulse reaches the chip.
      CliRun again = rfc2217 ? WriteWithCli(chip.port, args) : WriteSwitchingOn(chip, args);
      ASSERT_TRUE(again.finished) << again.Trace();
      EXPECT_EQ(again.cli.status, 0) << again.Trace();
      ExpectWrites(chip, "control mark again", {}, 0);
    }
    ASSERT_TRUE(chip.Finish(20000)) << chip.Log();
    ExpectImageWritten(chip.Rom(), image);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Framings, GpsimWholeImage,
    ::testing::Values(Framing{"records19200", {}, 1024, 19200},
                      Framing{"joined19200", {"--packet-bytes", "32"}, 512, 19200},
                      Framing{"records56000", {}, 1024, 56000},
                      Framing{"joined56000", {"--packet-bytes", "32"}, 512, 56000},
                      Framing{"records115200", {}, 1024, 115200},
                      Framing{"joined115200", {"--packet-bytes", "32"}, 512, 115200, "rfc2217"}),
    [](const auto& info) { return std::string(info.param.name); });

// The two ways onto the chip's line. A pseudo-terminal carries no modem
// lines, so there the harness plays the person at the switch once the loader
// waits; over RFC 2217 the loader's reset pulse reaches the chip, and the
// person switches the supply on half a second after it.
struct Link {
  const char* name;
  bool rfc2217;
};
void PrintTo(const Link& l, std::ostream* os) { *os << l.name; }

class GpsimLink : public ::testing::TestWithParam<Link> {
 protected:
  bool StartChip(GpsimChip& chip) {
    if (GetParam().rfc2217)
      return chip.Start({.hex = Firmware(), .link = "rfc2217", .supplyDelayMs = 500});
    return chip.Start({.hex = Firmware(), .supplyAtMs = 300});
  }
  // A later Write into a chip that has been on (and may be running the
  // program): it must be reset, or switched off and on again, to listen.
  CliRun WriteAgain(GpsimChip& chip) {
    return GetParam().rfc2217 ? WriteWithCli(chip.port) : WriteSwitchingOn(chip);
  }
};

TEST_P(GpsimLink, ASecondWriteIntoTheSameChip) {
  RunOnTime([&] {
    GpsimChip chip;
    ASSERT_TRUE(StartChip(chip)) << chip.Log();
    CliRun first = WriteWithCli(chip.port);
    ASSERT_TRUE(first.finished) << first.Trace();
    ASSERT_EQ(first.cli.status, 0) << first.Trace();
    CliRun second = WriteAgain(chip);
    ASSERT_TRUE(second.finished) << second.Trace();
    EXPECT_EQ(second.cli.status, 0) << second.Trace();
    EXPECT_NE(second.cli.outText.find(kAllOk), std::string::npos) << second.Trace();
    ASSERT_TRUE(chip.Finish(20000)) << chip.Log();
    ExpectImageWritten(chip.Rom(), ProgramWords(kImage));
  });
}

TEST_P(GpsimLink, APowerCutMidTransferFailsAndTheNextWriteSucceeds) {
  RunOnTime([&] {
    GpsimChip chip;
    ASSERT_TRUE(StartChip(chip)) << chip.Log();
    // Some 380 packets in, the supply drops and stays off.
    chip.Command("cut 8000 3600000");
    CliRun cut = WriteWithCli(chip.port);
    ASSERT_TRUE(cut.finished) << cut.Trace();
    EXPECT_EQ(cut.cli.status, 5) << cut.Trace();
    EXPECT_EQ(cut.cli.outText.find(kAllOk), std::string::npos) << cut.Trace();
    EXPECT_NE(cut.cli.outText.find("Wrong writing !"), std::string::npos) << cut.Trace();
    ASSERT_NE(chip.Log().find("supply 0 cut"), std::string::npos) << chip.Log();
    CliRun again = WriteAgain(chip);
    ASSERT_TRUE(again.finished) << again.Trace();
    EXPECT_EQ(again.cli.status, 0) << again.Trace();
    EXPECT_NE(again.cli.outText.find(kAllOk), std::string::npos) << again.Trace();
    ASSERT_TRUE(chip.Finish(20000)) << chip.Log();
    ExpectImageWritten(chip.Rom(), ProgramWords(kImage));
  });
}

INSTANTIATE_TEST_SUITE_P(Links, GpsimLink,
                         ::testing::Values(Link{"pty", false}, Link{"rfc2217", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Simulated time of the first log line that holds `what`, after `from`.
double LogTime(const std::string& log, const std::string& what, std::size_t from = 0) {
  auto at = log.find(what, from);
  if (from == std::string::npos || at == std::string::npos) return -1;
  auto line = log.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  return std::stod(log.substr(line, log.find(' ', line) - line));
}

// In real time, as a person would meet it: the supply comes on 3 s after the
// reset pulse, the loader's wait carries on until then, and after the
// restart pulse that follows the end the written program runs.
TEST(GpsimWrite, RealTimeSupplyThreeSecondsAfterTheResetPulse) {
  RunOnTime([&] {
    GpsimChip chip;
    ASSERT_TRUE(chip.Start(
        {.hex = Firmware(), .link = "rfc2217", .pace = "realtime", .supplyDelayMs = 3000}))
        << chip.Log();
    CliRun r = WriteWithCli(chip.port);
    ASSERT_TRUE(r.finished) << r.Trace();
    EXPECT_EQ(r.cli.status, 0) << r.Trace();
    EXPECT_NE(r.cli.outText.find(kAllOk), std::string::npos) << r.Trace();
    chip.Command("mark written");
    ExpectBlinking(chip, "control mark written");
    ASSERT_TRUE(chip.Finish(20000)) << chip.Log();

    const std::string log = chip.Log();
    const double pulse = LogTime(log, " rts 1");
    const double released = LogTime(log, " rts 0");
    const double on = LogTime(log, " supply 1 switched");
    ASSERT_GE(pulse, 0) << log;
    EXPECT_NEAR(released - pulse, 0.25, 0.1)
        << "reset pulse " << released - pulse << " s, allowed 0.15 to 0.35 s\n"
        << log;
    EXPECT_NEAR(on - released, 3.0, 0.01)
        << "supply after " << on - released << " s, allowed 2.99 to 3.01 s\n"
        << log;
    // The restart pulse, with DTR dropped, comes after the good end.
    const double restart = LogTime(log, " rts 1", log.find(" dtr 0"));
    EXPECT_GT(restart, on + 12.0) << "restart pulse " << restart - on
                                  << " s after the supply, allowed more than 12 s\n"
                                  << log;
    ExpectImageWritten(chip.Rom(), ProgramWords(kImage));
  });
}

// Each speed the bootloader is built for, against the bridge at the speed the
// loader sets.
class GpsimSpeed : public ::testing::TestWithParam<unsigned> {};

TEST_P(GpsimSpeed, WritesAtThisSpeed) {
  RunOnTime([&] {
    const unsigned baud = GetParam();
    GpsimChip chip;
    ASSERT_TRUE(chip.Start({.hex = Firmware(baud), .supplyAtMs = 300})) << chip.Log();
    // The first 128 records (the program and erased words after it) are
    // enough to show the line at this speed; the rest of the image is erased
    // words, as the chip already holds.
    std::string text;
    {
      std::istringstream in(ReadText(kImage));
      int data = 0;
      for (std::string line; std::getline(in, line);)
        if (line.compare(7, 2, "00") != 0 || ++data <= 128) text += line + "\n";
    }
    const std::string image = chip.dir + "/first-records.hex";
    std::ofstream(image) << text;
    CliRun r = WriteWithCli(chip.port, {"--baud", std::to_string(baud), "--image", image});
    ASSERT_TRUE(r.finished) << r.Trace();
    EXPECT_EQ(r.cli.status, 0) << r.Trace();
    EXPECT_NE(r.cli.outText.find(kAllOk), std::string::npos) << r.Trace();
    ASSERT_TRUE(chip.Finish(20000)) << chip.Log();
    EXPECT_NE(chip.Log().find("baud " + std::to_string(baud)), std::string::npos) << chip.Log();
    ExpectImageWritten(chip.Rom(), ProgramWords(kImage));
  });
}

INSTANTIATE_TEST_SUITE_P(AllBuilt, GpsimSpeed,
                         ::testing::Values(2400u, 4800u, 9600u, 19200u, 38400u, 56000u, 115200u),
                         [](const auto& info) { return std::to_string(info.param); });

// The other chips the bootloader is built for, each written once through
// the bridge: the first 128 records, as at each speed above.
TEST(GpsimWrite, EachOtherChipIsWrittenThroughTheBridge) {
  std::string text;
  {
    std::istringstream in(ReadText(kImage));
    int data = 0;
    for (std::string line; std::getline(in, line);)
      if (line.compare(7, 2, "00") != 0 || ++data <= 128) text += line + "\n";
  }
  const std::vector<int> image = ProgramWords(kImage);
  for (const char* chipName : {"16f876a", "16f874a", "16f873a"}) {
    SCOPED_TRACE(chipName);
    RunOnTime([&] {
      GpsimChip chip;
      ASSERT_TRUE(chip.Start(
          {.hex = std::string(VELTRA_FIRMWARE_DIR) + "/veltra-boot-" + chipName + "-19200.hex",
           .supplyAtMs = 300,
           .processor = std::string("p") + chipName}))
          << chip.Log();
      const std::string part = chip.dir + "/first-records.hex";
      std::ofstream(part) << text;
      CliRun r = WriteWithCli(chip.port, {"--image", part});
      ASSERT_TRUE(r.finished) << r.Trace();
      EXPECT_EQ(r.cli.status, 0) << r.Trace();
      EXPECT_NE(r.cli.outText.find(kAllOk), std::string::npos) << r.Trace();
      ASSERT_TRUE(chip.Finish(20000)) << chip.Log();
      // The 128 records hold words 0x0000-0x03FF; the bootloader keeps the
      // first four for its reset jump.
      const std::vector<int> rom = chip.Rom();
      int wrong = 0;
      for (unsigned a = kKeptLow; a < 128 * 8; ++a)
        if (rom[a] != image[a] && wrong++ < 5)
          ADD_FAILURE() << "word 0x" << std::hex << a << " is 0x" << rom[a] << ", image 0x"
                        << image[a];
      EXPECT_EQ(wrong, 0);
    });
  }
}

// An --image with records that the bootloader must refuse, or that go to the
// data EEPROM.
std::string ImageWith(
    const std::string& dir, const std::string& name,
    const std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>>& extra) {
  // The image's own records over the same bytes are left out: an image that
  // gives a word two values is refused before anything is sent.
  const auto overlaps = [&extra](unsigned from, unsigned count) {
    for (const auto& [address, data] : extra)
      if (from < address + data.size() && address < from + count) return true;
    return false;
  };
  std::string text;
  {
    std::istringstream in(ReadText(kImage));
    for (std::string line; std::getline(in, line);) {
      if (line.size() >= 9 && line.compare(7, 2, "00") == 0 &&
          overlaps(std::stoul(line.substr(3, 4), nullptr, 16),
                   std::stoul(line.substr(1, 2), nullptr, 16)))
        continue;
      text += line + "\n";
    }
  }
  auto end = text.find(":00000001FF");
  std::string records;
  for (const auto& [address, data] : extra)
    hex::AppendRecord(records, hex::kData, address, data, "\r\n");
  text.insert(end, records);
  std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

TEST(GpsimWrite, ARecordOnTheBootloadersWordsIsRefusedAndNotWritten) {
  RunOnTime([&] {
    GpsimChip chip;
    ASSERT_TRUE(chip.Start({.hex = Firmware(), .supplyAtMs = 300})) << chip.Log();
    // Eight of the bootloader's own words, each with one bit changed.
    const unsigned first = kKeptHigh + 8;
    std::vector<int> boot = ProgramWords(Firmware());
    std::vector<std::uint8_t> data;
    for (unsigned a = first; a < first + 8; ++a) {
      unsigned changed = static_cast<unsigned>(boot[a]) ^ 0x0001;
      data.push_back(static_cast<std::uint8_t>(changed & 0xFF));
      data.push_back(static_cast<std::uint8_t>(changed >> 8));
    }
    std::string image = ImageWith(chip.dir, "over-boot.hex",
                                  {{static_cast<std::uint16_t>(first * 2), data}});
    CliRun r = WriteWithCli(chip.port, {"--image", image});
    ASSERT_TRUE(r.finished) << r.Trace();
    EXPECT_EQ(r.cli.status, 6) << r.Trace();
    EXPECT_EQ(r.cli.outText.find(kAllOk), std::string::npos) << r.Trace();
    ASSERT_TRUE(chip.Finish(20000)) << chip.Log();
    std::vector<int> rom = chip.Rom();
    for (unsigned a = first; a < first + 8; ++a)
      EXPECT_EQ(rom[a], boot[a]) << "word 0x" << std::hex << a;
  });
}

TEST(GpsimWrite, EepromRecordsLandInTheDataEeprom) {
  RunOnTime([&] {
    GpsimChip chip;
    ASSERT_TRUE(chip.Start({.hex = Firmware(), .supplyAtMs = 300})) << chip.Log();
    // Word 0x2100 + n is EEPROM byte n, its low byte.
    std::string image = ImageWith(chip.dir, "eeprom.hex",
                                  {{0x4200, {0x5A, 0x00, 0xA5, 0x00, 0x00, 0x00, 0xFF, 0x00}},
                                   {0x43FC, {0x12, 0x00, 0x34, 0x00}}});
    CliRun r = WriteWithCli(chip.port, {"--image", image});
    ASSERT_TRUE(r.finished) << r.Trace();
    EXPECT_EQ(r.cli.status, 0) << r.Trace();
    ASSERT_TRUE(chip.Finish(20000)) << chip.Log();
    std::map<unsigned, int> ee = chip.Eeprom();
    const std::map<unsigned, int> want{{0, 0x5A}, {1, 0xA5},   {2, 0x00},
                                       {3, 0xFF}, {254, 0x12}, {255, 0x34}};
    for (const auto& [at, value] : want) {
      ASSERT_TRUE(ee.count(at)) << "EEPROM byte " << at << " missing from the dump";
      EXPECT_EQ(ee[at], value) << "EEPROM byte " << at;
    }
    ExpectImageWritten(chip.Rom(), ProgramWords(kImage));
  });
}

// The bridge's model of the chip's self-writes, timed by a program on the
// chip itself (write_timing.asm): RB0 is high around a data-EEPROM byte's
// write, around the first three words of a flash block, and around the
// block's fourth word, which erases and programs it while the CPU stalls.
TEST(GpsimWriteTimes, WrStaysUpAndTheCpuStallsForTheTimeAsked) {
  struct Case {
    const char* times;
    double ms;
  };
  for (const Case c : {Case{"instant", 0}, Case{"typical", 4}, Case{"worst", 8}}) {
    SCOPED_TRACE(c.times);
    GpsimChip chip;
    ASSERT_TRUE(chip.Start({.hex = VELTRA_WRITE_TIMING_HEX, .pace = "free", .writeTimes = c.times}))
        << chip.Log();
    ASSERT_TRUE(chip.WaitLog(" write block 0800", 20000)) << chip.Log();
    ASSERT_TRUE(chip.Finish(20000)) << chip.Log();
    std::vector<unsigned long long> high;  // cycles RB0 stayed high, each time
    const auto edges = chip.ProbeLevels();
    for (std::size_t i = 1; i < edges.size(); ++i)
      if (edges[i - 1].second && !edges[i].second)
        high.push_back(edges[i].first - edges[i - 1].first);
    ASSERT_EQ(high.size(), 3u) << chip.Log();
    // At 5 million instruction cycles a second; the program's own
    // instructions around each write take some 20 cycles, gpsim's own write
    // 20 more.
    const double want = c.ms * 5000.0;
    EXPECT_NEAR(static_cast<double>(high[0]), want + 30, 30) << "the EEPROM byte";
    EXPECT_LT(high[1], 150u) << "three words into the write buffer";
    EXPECT_NEAR(static_cast<double>(high[2]), want + 30, 30) << "the block's erase/write";
    const auto wear = chip.Writes();
    EXPECT_EQ(wear.blocks, 1u);
    EXPECT_EQ(wear.eepromBytes, 1u);
  }
}

// 256 data-EEPROM bytes that all change, at the worst write times, in each
// framing: every byte lands, and the packets' answers keep within the
// loader's timeouts although each byte takes as long as a flash block.
class GpsimEepromWorst : public ::testing::TestWithParam<Framing> {};

TEST_P(GpsimEepromWorst, EveryByteChangesAndTheAnswersKeepTheirTimes) {
  RunOnTime([&] {
    const Framing& f = GetParam();
    GpsimChip chip;
    ASSERT_TRUE(chip.Start({.hex = Firmware(f.baud), .supplyAtMs = 300, .writeTimes = "worst"}))
        << chip.Log();
    // Word 0x2100 + n is EEPROM byte n. An erased byte reads FF on the chip
    // and 00 in gpsim, which none of these is.
    std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> records;
    std::map<unsigned, int> want;
    for (unsigned n = 0; n < 256; n += 8) {
      std::vector<std::uint8_t> data;
      for (unsigned i = n; i < n + 8; ++i) {
        want[i] = static_cast<int>(1 + i % 254);
        data.insert(data.end(), {static_cast<std::uint8_t>(want[i]), 0x00});
      }
      records.emplace_back(static_cast<std::uint16_t>(0x4200 + 2 * n), data);
    }
    const std::string image = ImageWith(chip.dir, "eeprom-all.hex", records);
    std::vector<std::string> args{"--image", image, "--baud", std::to_string(f.baud)};
    args.insert(args.end(), f.args.begin(), f.args.end());
    chip.Command("mark eeprom");
    CliRun r = WriteWithCli(chip.port, args);
    ASSERT_TRUE(r.finished) << r.Trace();
    EXPECT_EQ(r.cli.status, 0) << r.Trace();
    ExpectWrites(chip, "control mark eeprom",
                 BlocksThatDiffer(std::vector<int>(0x2000, 0x3FFF), ProgramWords(image)), 256);
    ASSERT_TRUE(chip.Finish(20000)) << chip.Log();
    EXPECT_EQ(chip.Eeprom(), want);
    ExpectImageWritten(chip.Rom(), ProgramWords(kImage));
  });
}

INSTANTIATE_TEST_SUITE_P(Framings, GpsimEepromWorst,
                         ::testing::Values(Framing{"records", {}, 0, 115200},
                                           Framing{"joined", {"--packet-bytes", "32"}, 0, 115200}),
                         [](const auto& info) { return std::string(info.param.name); });

// Records that lie across blocks, and the longest the loader sends (36
// bytes), in program memory and the EEPROM, at the worst write times: each
// is written, and no packet's answer bytes lie more than 25 ms apart.
TEST(GpsimWrite, UnalignedAndLongestRecordsAnswerWithinTheirTimes) {
  RunOnTime([&] {
    GpsimChip chip;
    ASSERT_TRUE(chip.Start({.hex = Firmware(115200), .supplyAtMs = 300, .writeTimes = "worst"}))
        << chip.Log();
    auto words = [](unsigned n, unsigned first) {
      std::vector<std::uint8_t> data;
      for (unsigned i = 0; i < n; ++i)
        data.insert(data.end(), {static_cast<std::uint8_t>(first + i), 0x0A});
      return data;
    };
    std::vector<std::uint8_t> eeprom;
    for (unsigned i = 0; i < 18; ++i)
      eeprom.insert(eeprom.end(), {static_cast<std::uint8_t>(i + 1), 0});
    const std::string image = ImageWith(chip.dir, "across.hex",
                                        {{0x0202, words(18, 0x10)},  // 5 blocks
                                         {0x0406, words(8, 0x40)},   // 3 blocks
                                         {0x0C0E, words(1, 0x60)},   // a block's last word
                                         {0x4202, eeprom}});         // 18 EEPROM bytes
    chip.Command("mark across");
    CliRun r = WriteWithCli(chip.port, {"--image", image, "--baud", "115200"});
    ASSERT_TRUE(r.finished) << r.Trace();
    EXPECT_EQ(r.cli.status, 0) << r.Trace();
    const std::vector<int> want = ProgramWords(image);
    ExpectWrites(chip, "control mark across",
                 BlocksThatDiffer(std::vector<int>(0x2000, 0x3FFF), want), 18);
    ASSERT_TRUE(chip.Finish(20000)) << chip.Log();
    ExpectImageWritten(chip.Rom(), want);
    std::map<unsigned, int> ee = chip.Eeprom();
    for (unsigned i = 0; i < 18; ++i)
      EXPECT_EQ(ee[1 + i], static_cast<int>(i + 1)) << "EEPROM byte " << 1 + i;
  });
}

// A chip that holds another program (the image with every tenth block
// changed) written with the image: only the blocks that differ are erased
// and written, and memory then equals the image.
TEST(GpsimWrite, OverAnotherProgramOnlyTheBlocksThatDifferAreWritten) {
  RunOnTime([&] {
    GpsimChip chip;
    ASSERT_TRUE(chip.Start({.hex = Firmware(115200), .supplyAtMs = 300, .writeTimes = "worst"}))
        << chip.Log();
    std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> changed;
    for (unsigned block = 10; block < kKeptHigh / 4; block += 10)
      changed.emplace_back(static_cast<std::uint16_t>(block * 8), std::vector<std::uint8_t>(8, 0));
    const std::string other = ImageWith(chip.dir, "other.hex", changed);
    const std::vector<std::string> fast{"--baud", "115200", "--packet-bytes", "32"};
    std::vector<std::string> args{"--image", other};
    args.insert(args.end(), fast.begin(), fast.end());
    chip.Command("mark other");
    CliRun first = WriteWithCli(chip.port, args);
    ASSERT_TRUE(first.finished) << first.Trace();
    ASSERT_EQ(first.cli.status, 0) << first.Trace();
    const std::vector<int> otherWords = ProgramWords(other), image = ProgramWords(kImage);
    ExpectWrites(chip, "control mark other",
                 BlocksThatDiffer(std::vector<int>(0x2000, 0x3FFF), otherWords), 0);

    chip.Command("mark image");
    CliRun second = WriteSwitchingOn(chip, fast);
    ASSERT_TRUE(second.finished) << second.Trace();
    EXPECT_EQ(second.cli.status, 0) << second.Trace();
    const std::set<unsigned> differ = BlocksThatDiffer(otherWords, image);
    EXPECT_GE(differ.size(), 150u);
    ExpectWrites(chip, "control mark image", differ, 0);
    ASSERT_TRUE(chip.Finish(20000)) << chip.Log();
    ExpectImageWritten(chip.Rom(), image);
  });
}

// The bits cross at the speed the host set: a loader at 9,600 against the
// 19,200 bootloader meets a chip that never hears a hello, and the same
// chip is written once the loader is at its speed.
TEST(GpsimWrite, AHostAtTheWrongSpeedGetsNoWrite) {
  RunOnTime([&] {
    GpsimChip chip;
    ASSERT_TRUE(chip.Start({.hex = Firmware(19200), .supplyAtMs = 300, .baud = 19200}))
        << chip.Log();
    Child wrong = Child::Start(
        {kCli, "--port", chip.port, "--baud", "9600", "--wait-timeout", "2"});
    ASSERT_TRUE(wrong.Wait(30000));
    EXPECT_EQ(wrong.status, 8) << wrong.outText << wrong.errText;
    EXPECT_EQ(wrong.outText.find(kAllOk), std::string::npos);
    EXPECT_NE(wrong.errText.find("the line stayed silent; check that the device is powered, the "
                                 "speed (-b, now 9600)"),
              std::string::npos)
        << wrong.errText;
    CliRun right = WriteWithCli(chip.port, {"--baud", "19200"});
    ASSERT_TRUE(right.finished) << right.Trace();
    EXPECT_EQ(right.cli.status, 0) << right.Trace();
    ASSERT_TRUE(chip.Finish(20000)) << chip.Log();
    EXPECT_NE(chip.Log().find(" baud 9600"), std::string::npos) << chip.Log();
    ExpectImageWritten(chip.Rom(), ProgramWords(kImage));
  });
}

// A host that sets another speed while one of its bytes is still crossing
// (the bridge reads the speed as the host sets it): that byte is the one a
// UART at the old speed would garble, and the line goes on at the new
// speed; no later byte is lost.
TEST(GpsimLine, ASpeedSetWhileAByteCrossesLosesNoLaterByte) {
  RunOnTime([&] {
    GpsimChip chip;
    ASSERT_TRUE(chip.Start({.hex = Firmware(19200), .pace = "realtime"})) << chip.Log();
    RawLine line(chip.port);
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(line.SetSpeed(B19200));
    ASSERT_TRUE(line.Hello()) << chip.Log();
    // Three bytes at 300 baud take 100 ms to cross. Once the bridge has
    // taken that speed, one more at 115,200 makes it read the speed again
    // while they still cross.
    ASSERT_TRUE(line.SetSpeed(B300));
    line.Send({0x55, 0x55, 0x55});
    ASSERT_TRUE(chip.WaitLog(" baud 300", 2000)) << chip.Log();
    ASSERT_TRUE(line.SetSpeed(B115200));
    line.Send({0x55});
    ASSERT_TRUE(chip.WaitLog(" baud 115200", 2000)) << chip.Log();
    ASSERT_TRUE(line.SetSpeed(B19200));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    line.Drain();
    EXPECT_TRUE(line.Hello()) << "no hello answered after the change of speed\n" << chip.Log();
  });
}

// Power cycles at every speed, each answered by a hello: most with the hello
// at once, one in six 0.3 s into the window.
TEST(GpsimPower, EveryPowerOnAnswersItsHello) {
  for (unsigned baud : {2400u, 4800u, 9600u, 19200u, 38400u, 56000u, 115200u}) {
    SCOPED_TRACE(baud);
    RunOnTime([&] {
      GpsimChip chip;
      ASSERT_TRUE(chip.Start({.hex = Firmware(baud), .baud = baud})) << chip.Log();
      RawLine line(chip.port);
      ASSERT_TRUE(line.ok());
      constexpr int kCycles = 60;
      int silent = 0;
      for (int i = 0; i < kCycles; ++i)
        if (!PowerCycleAndHello(chip, line, 30, i % 6 == 5 ? 300 : 0)) ++silent;
      std::cout << baud << " baud: " << kCycles << " power cycles, " << silent
                << " without an answer\n";
      EXPECT_EQ(silent, 0) << chip.Log();
      ASSERT_TRUE(chip.Finish(20000)) << chip.Log();
    });
  }
}

// A seeded hostile stream: random bytes, packets with good sums at every edge
// of the bootloader's words and of the configuration and EEPROM areas, any
// count, packets broken by pauses around the gap, power cuts. Afterwards the
// bootloader's words and the configuration word are as they were, a hello is
// answered and a whole Write succeeds.
TEST(GpsimAttack, ASeededRandomStreamLeavesTheBootloaderWhole) {
  RunOnTime([&] {
    GpsimChip chip;
    ASSERT_TRUE(chip.Start({.hex = Firmware(), .supplyAtMs = 300})) << chip.Log();
    const std::vector<int> boot = ProgramWords(Firmware());
    {
      RawLine line(chip.port);
      ASSERT_TRUE(line.ok());
      ASSERT_TRUE(line.Hello()) << chip.Log();
      std::mt19937 rng(28);
      const auto pick = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
      const unsigned edges[] = {0x0000, 0x0004, kKeptHigh, kKeptHigh + 4, kKeptHigh + 8,
                                0x1FFF, 0x2000, 0x2007,    0x20FF,        0x2100,
                                0x21FF, 0x2200, 0xFFFF};
      const auto packet = [&] {
        const unsigned at = (edges[pick(std::size(edges))] - pick(6)) & 0xFFFF;
        const unsigned count = pick(4) == 0 ? pick(80) : 2 * (1 + pick(8));
        std::vector<std::uint8_t> p{0xE3, static_cast<std::uint8_t>(at >> 8),
                                    static_cast<std::uint8_t>(at), static_cast<std::uint8_t>(count),
                                    0};
        for (unsigned i = 0; i < count; ++i) {
          // Mostly erased or 14-bit words, now and then anything.
          const unsigned b = pick(3) == 0 ? 0xFF : pick(3) == 0 ? pick(256) : pick(64);
          p.push_back(static_cast<std::uint8_t>(i % 2 == 0 ? b : pick(256)));
          p[4] = static_cast<std::uint8_t>(p[4] + p.back());
        }
        return p;
      };
      int cuts = 0;
      for (int attack = 0; attack < 300; ++attack) {
        switch (pick(8)) {
          case 0:
          case 1: {
            std::vector<std::uint8_t> noise(1 + pick(100));
            for (auto& b : noise) b = static_cast<std::uint8_t>(pick(256));
            line.Send(noise);
            break;
          }
          case 2: {  // broken by a pause near the gap
            const auto p = packet();
            const std::size_t split = 1 + pick(static_cast<unsigned>(p.size()));
            line.Send({p.begin(), p.begin() + static_cast<std::ptrdiff_t>(split)});
            std::this_thread::sleep_for(std::chrono::milliseconds(90 + pick(40)));
            line.Send({p.begin() + static_cast<std::ptrdiff_t>(split), p.end()});
            break;
          }
          case 3:
            if (pick(3) == 0) {
              ++cuts;
              chip.Command("supply off");
              std::this_thread::sleep_for(std::chrono::milliseconds(5 + pick(40)));
              chip.Command("supply on");
              line.Send({0xEA});
            } else {
              line.Send({pick(2) ? std::uint8_t{0xEA} : std::uint8_t{0xED}});
            }
            break;
          default: line.Send(packet()); break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(20)));
        line.Drain();
      }
      std::cout << "300 attacks, " << cuts << " power cuts\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      line.Drain();
      EXPECT_TRUE(PowerCycleAndHello(chip, line, 30, 0)) << "no hello answered after the attacks";
    }
    // The bootloader serves since that hello: the Write needs no power-on.
    CliRun r = WriteWithCli(chip.port);
    ASSERT_TRUE(r.finished) << r.Trace();
    EXPECT_EQ(r.cli.status, 0) << r.Trace();
    EXPECT_NE(r.cli.outText.find(kAllOk), std::string::npos) << r.Trace();
    ASSERT_TRUE(chip.Finish(20000)) << chip.Log();
    const std::vector<int> rom = chip.Rom();
    ExpectImageWritten(rom, ProgramWords(kImage));
    for (unsigned a = 0; a < 0x2000; ++a) {
      if (a >= kKeptLow && a < kKeptHigh) continue;
      if (a >= kMovedWords && a < kMovedWords + 4) continue;
      ASSERT_EQ(rom[a], boot[a]) << "the bootloader's word 0x" << std::hex << a;
    }
    const std::vector<std::string> config = chip.Config();
    ASSERT_EQ(config.size(), 2u);
    EXPECT_FALSE(config[0].empty());
    EXPECT_EQ(config[1], config[0]) << "the configuration word changed";
  });
}

}  // namespace
}  // namespace veltra::testing
