// SPDX-License-Identifier: MIT
// The device's bootloader (firmware/veltra-boot.asm): where the words of
// every built variant lie, and how the 16F877A build behaves in gpsim. Bytes
// reach the simulated chip's RX pin through gpsim's own usart module at set
// cycles; what the firmware sends is taken from its writes to TXREG, which
// gpsim logs with their cycle; program memory and EEPROM are printed at the
// end of the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hex/intel_hex.h"
#include "tests/support/process.h"
#include "tests/support/test_dir.h"

namespace {

using veltra::testing::Child;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kErased = 0x3FFF;

struct Chip {
  const char* name;
  unsigned words;   // program memory
  unsigned eeprom;  // data EEPROM bytes
  unsigned kept() const { return words - 512; }
  unsigned slot() const { return kept() + 4; }
};
constexpr Chip kChips[] = {
    {"16f877a", 8192, 256},
    {"16f876a", 8192, 256},
    {"16f874a", 4096, 128},
    {"16f873a", 4096, 128},
};
constexpr int kBauds[] = {2400, 4800, 9600, 19200, 38400, 56000, 115200};

std::string HexPath(const Chip& chip, int baud) {
  return std::string(VELTRA_FIRMWARE_DIR) + "/veltra-boot-" + chip.name + "-" +
         std::to_string(baud) + ".hex";
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Word address -> 14-bit word, from a gpasm (INHX32) or image file.
std::map<unsigned, unsigned> ReadWords(const std::string& path) {
  std::map<unsigned, unsigned> words;
  const auto result = veltra::hex::ReadRecords(ReadText(path));
  EXPECT_FALSE(result.fault) << path;
  unsigned upper = 0;
  for (const auto& r : result.records) {
    if (r.type == veltra::hex::kExtendedLinearAddress && r.data.size() == 2)
      upper = (r.data[0] << 8 | r.data[1]) << 16;
    if (r.type != veltra::hex::kData) continue;
    for (std::size_t i = 0; i + 1 < r.data.size(); i += 2)
      words[(upper + r.address + i) / 2] = r.data[i] | r.data[i + 1] << 8;
  }
  return words;
}

// The packet of the loader's data command.
Bytes Packet(unsigned address, const std::vector<unsigned>& words) {
  Bytes data;
  for (unsigned w : words) {
    data.push_back(static_cast<std::uint8_t>(w >> 8));
    data.push_back(static_cast<std::uint8_t>(w));
  }
  std::uint8_t sum = 0;
  for (auto b : data) sum = static_cast<std::uint8_t>(sum + b);
  Bytes p{0xE3, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
          static_cast<std::uint8_t>(data.size()), sum};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// ---------------------------------------------------------------------------
// The built variants, without running them.

// The words of a reset jump (bsf/bcf PCLATH,3/4 then goto): where it goes.
unsigned JumpTarget(const std::map<unsigned, unsigned>& words) {
  unsigned pclath = 0;
  for (unsigned a = 0; a < 4; ++a) {
    const auto it = words.find(a);
    if (it == words.end()) return ~0u;
    const unsigned w = it->second;
    if ((w & 0x3C7F) == 0x140A || (w & 0x3C7F) == 0x100A) {  // bsf / bcf PCLATH, b
      const unsigned bit = 1u << ((w >> 7) & 7);
      pclath = (w & 0x0400) ? pclath | bit : pclath & ~bit;
    } else if ((w & 0x3800) == 0x2800) {  // goto
      return ((pclath & 0x18) << 8) | (w & 0x7FF);
    } else {
      return ~0u;
    }
  }
  return ~0u;
}

TEST(FirmwareBuild, EveryVariantLiesInItsKeptWordsAndJumpsThere) {
  for (const Chip& chip : kChips) {
    for (int baud : kBauds) {
      SCOPED_TRACE(HexPath(chip, baud));
      const auto words = ReadWords(HexPath(chip, baud));
      unsigned code = 0;
      for (const auto& [address, value] : words) {
        if (address == 0x2007) continue;  // the configuration word
        EXPECT_TRUE(address < 4 || (address >= chip.kept() && address < chip.words))
            << "word at 0x" << std::hex << address;
        // The moved application words are the loader's to write.
        EXPECT_FALSE(address >= chip.slot() && address < chip.slot() + 4)
            << "word at 0x" << std::hex << address;
        ++code;
      }
      const unsigned target = JumpTarget(words);
      EXPECT_GE(target, chip.kept());
      EXPECT_LT(target, chip.words);
      EXPECT_TRUE(words.count(target));
      // HS oscillator, watchdog off, low-voltage programming off (RB3 stays a
      // pin), and the flash writable from the program itself.
      ASSERT_TRUE(words.count(0x2007));
      const unsigned config = words.at(0x2007);
      EXPECT_EQ(config & 0x0003u, 0x0002u);
      EXPECT_EQ(config & 0x0004u, 0u);
      EXPECT_EQ(config & 0x0080u, 0u);
      EXPECT_EQ(config & 0x0600u, 0x0600u);
      EXPECT_EQ(config & 0x2000u, 0x2000u);
      std::cout << chip.name << " " << baud << " baud: " << code << " words\n";
    }
  }
}

// gpasm refuses a speed the baud generator cannot make within 2 % at 20 MHz
// (100000: 4.2 % off at best) or cannot make at all (300).
TEST(FirmwareBuild, SpeedsOutOfReachAreRefused) {
  const std::filesystem::path dir = veltra::testing::CurrentTestDir().Path();
  std::filesystem::create_directories(dir);
  for (const char* baud : {"100000", "300", "56000"}) {
    SCOPED_TRACE(baud);
    const std::string out = (dir / "out.hex").string();
    Child gpasm = Child::Start({VELTRA_GPASM, "-p", "p16f877a", "-D", std::string("BAUD=") + baud,
                                "-o", out, VELTRA_FIRMWARE_SOURCE});
    ASSERT_TRUE(gpasm.Wait(30000));
    if (std::string(baud) == "56000") {
      EXPECT_EQ(gpasm.status, 0) << gpasm.outText << gpasm.errText;
    } else {
      EXPECT_NE(gpasm.status, 0);
      EXPECT_NE((gpasm.outText + gpasm.errText).find("BAUD"), std::string::npos)
          << gpasm.outText << gpasm.errText;
    }
  }
}

// ---------------------------------------------------------------------------
// The firmware running in gpsim.

constexpr std::uint64_t kCyclesPerSecond = 5'000'000;  // 20 MHz / 4

struct Written {
  std::uint64_t cycle;
  std::string reg;
  unsigned value;
};

struct Outcome {
  bool ran = false;
  std::string output;
  std::vector<Written> writes;
  std::map<unsigned, unsigned> rom, eeprom;
  int lineByte = -1;           // the last byte gpsim's usart module took off the TX pin
  std::vector<int> lineBytes;  // the same, at each ReadLine() and at the end

  // The bytes the firmware sent in [from, to).
  Bytes Sent(std::uint64_t from = 0, std::uint64_t to = ~0ull) const {
    Bytes b;
    for (const auto& w : writes)
      if (w.reg == "txreg" && w.cycle >= from && w.cycle < to)
        b.push_back(static_cast<std::uint8_t>(w.value));
    return b;
  }
  std::vector<std::uint64_t> Cycles(const std::string& reg) const {
    std::vector<std::uint64_t> c;
    for (const auto& w : writes)
      if (w.reg == reg) c.push_back(w.cycle);
    return c;
  }
};

// A gpsim run, scripted ahead: run to a cycle, put bytes on the RX line,
// run on; then print memory and quit.
class Session {
 public:
  Session(const Chip& chip, int baud) : chip_(chip) {
    dir_ = veltra::testing::TestPath("gpsim-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    const std::string rate = std::to_string(baud);
    script_ = std::string("processor p") + chip.name + "\nload " + HexPath(chip, baud) +
              "\nmodule library libgpsim_modules\nmodule load usart U1\n"
              "node line_rx\nnode line_tx\nattach line_rx U1.TXPIN portc7\n"
              "attach line_tx U1.RXPIN portc6\nU1.txbaud = " +
              rate + "\nU1.rxbaud = " + rate + "\nlog on " + (dir_ / "writes.log").string() +
              "\nlog w txreg\nlog w portb\nlog w eecon1\n";
  }
  ~Session() {
    if (!std::getenv("VELTRA_GPSIM_KEEP")) std::filesystem::remove_all(dir_);
  }

  Session& RunTo(std::uint64_t cycle) {
    script_ += "break c " + std::to_string(cycle) + "\nrun\n";
    last_ = cycle;
    return *this;
  }
  Session& Send(const Bytes& bytes) {
    for (auto b : bytes) script_ += "U1.tx = " + std::to_string(b) + "\n";
    return *this;
  }
  Session& SendAt(std::uint64_t cycle, const Bytes& bytes) { return RunTo(cycle).Send(bytes); }
  // Has the run note the last byte gpsim's usart module took off the TX pin.
  Session& ReadLine() {
    script_ += "U1.rx\n";
    return *this;
  }
  Session& Reset() {
    script_ += "reset\n";
    return *this;
  }
  std::uint64_t last() const { return last_; }

  Outcome Run(std::vector<std::pair<unsigned, unsigned>> rom, unsigned eepromBytes = 0) {
    char range[64];
    for (auto [from, to] : rom) {
      std::snprintf(range, sizeof range, "p%s.romData[0x%x:0x%x]\n", chip_.name, from, to - 1);
      script_ += range;
    }
    if (eepromBytes) {
      std::snprintf(range, sizeof range, "p%s.eeData[0:0x%x]\n", chip_.name, eepromBytes - 1);
      script_ += range;
    }
    script_ += "U1.rx\nlog off\nquit\n";
    const std::string file = (dir_ / "run.stc").string();
    std::ofstream(file) << script_;

    Outcome o;
    // gpsim does not end at the end of its input without the quit above; the
    // bound only catches a gpsim that hangs all the same.
    Child gpsim = Child::Start({VELTRA_GPSIM, "-i", "-c", file});
    o.ran = gpsim.Wait(300000) && gpsim.status == 0;
    o.output = gpsim.outText + gpsim.errText;

    std::istringstream log(ReadText((dir_ / "writes.log").string()));
    std::uint64_t cycle = 0;
    for (std::string line; std::getline(log, line);) {
      if (line.rfind("0x", 0) == 0) {
        cycle = std::stoull(line.substr(2, 16), nullptr, 16);
      } else if (const auto at = line.find("Wrote: 0x"); at != std::string::npos) {
        const auto to = line.find(" to ", at);
        const auto paren = line.find('(', to);
        if (to == std::string::npos || paren == std::string::npos) continue;
        o.writes.push_back({cycle, line.substr(to + 4, paren - to - 4),
                            static_cast<unsigned>(std::stoul(line.substr(at + 9), nullptr, 16))});
      }
    }
    std::istringstream out(o.output);
    for (std::string line; std::getline(out, line);) {
      unsigned a = 0, v = 0;
      if (const auto at = line.find("romData[$");
          at != std::string::npos &&
          std::sscanf(line.c_str() + at, "romData[$%x] = $%x", &a, &v) == 2)
        o.rom[a] = v;
      if (const auto at = line.find("eeData[$");
          at != std::string::npos &&
          std::sscanf(line.c_str() + at, "eeData[$%x] = $%x", &a, &v) == 2)
        o.eeprom[a] = v;
      const auto prompt = line.rfind("> ");
      const std::string bare = prompt == std::string::npos ? line : line.substr(prompt + 2);
      if (!bare.empty() && bare.find_first_not_of("0123456789") == std::string::npos)
        o.lineBytes.push_back(o.lineByte = std::stoi(bare));
    }
    return o;
  }

 private:
  Chip chip_;
  std::filesystem::path dir_;
  std::string script_;
  std::uint64_t last_ = 0;
  static inline int counter_ = 0;
};

class FirmwareInGpsim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(VELTRA_GPSIM).empty()) GTEST_SKIP() << "gpsim is not installed";
  }
};

// At 19,200 baud a byte takes 2,604 cycles: a packet of 21 bytes and its
// answer fit in 80,000. gpsim's usart module leaves about a bit between the
// bytes it sends, so a longer packet is given 2,900 a byte.
constexpr std::uint64_t kPacketGap = 80'000;
std::uint64_t GapAfter(const Bytes& packet) {
  return std::max<std::uint64_t>(kPacketGap, (packet.size() + 8) * 2'900);
}

// A word of a firmware file, erased where the file has none.
unsigned WordOf(const std::map<unsigned, unsigned>& words, unsigned address) {
  const auto it = words.find(address);
  return it == words.end() ? kErased : it->second;
}

TEST_F(FirmwareInGpsim, ServesPacketsAndKeepsItsOwnWords) {
  const Chip& chip = kChips[0];
  const auto own = ReadWords(HexPath(chip, 19200));
  const unsigned ownWord = own.at(chip.kept() + 9);  // first word of its code

  struct Case {
    const char* what;
    Bytes packet;
    Bytes answer;
  };
  const std::vector<Case> cases = {
      // clrf PCLATH, goto 5, -, -, retfie, 5: clrf PORTB, 6: goto 6
      {"reset words, moved",
       Packet(0x0000, {0x018A, 0x2805, kErased, kErased, 0x0009, 0x0186, 0x2806}),
       {0xE7, 0xE4}},
      {"wrong sum",
       [] {
         auto p = Packet(0x0040, {0x1111});
         p[4] ^= 1;
         return p;
       }(),
       {0xE7, 0xE5}},
      {"two words inside a block", Packet(0x0102, {0x1234, 0x0567}), {0xE7, 0xE4}},
      {"the same two words again", Packet(0x0102, {0x1234, 0x0567}), {0xE7, 0xE4}},
      {"one of them changed", Packet(0x0102, {0x1234, 0x0568}), {0xE7, 0xE4}},
      {"its own words, erased in the image",
       Packet(chip.kept() + 8, {kErased, kErased}),
       {0xE7, 0xE4}},
      {"its own words, as they are", Packet(chip.kept() + 9, {ownWord}), {0xE7, 0xE4}},
      {"its own words, changed", Packet(chip.kept() + 9, {0x0000}), {0xE7, 0xE6}},
      {"a refused word spoils the packet",
       Packet(chip.kept() - 2, {0x2222, 0x2222, 0x0000}),
       {0xE7, 0xE6}},
      {"configuration area", Packet(0x2007, {0x3F72}), {0xE7, 0xE6}},
      {"EEPROM", Packet(0x2100, {0x00A5, 0x005A, 0x0001}), {0xE7, 0xE4}},
      {"EEPROM, the same bytes again", Packet(0x2100, {0x00A5, 0x005A, 0x0001}), {0xE7, 0xE4}},
      {"EEPROM, last byte", Packet(0x2100 + chip.eeprom - 1, {0x0077}), {0xE7, 0xE4}},
      {"beyond the EEPROM", Packet(0x2100 + chip.eeprom, {0x0011}), {0xE7, 0xE6}},
      {"no words", Packet(0x0200, {}), {0xE7, 0xE4}},
      {"more than 64 data bytes", Packet(0x0300, std::vector<unsigned>(33, 0x0101)), {0xE7, 0xE6}},
      // 36 data bytes: the longest packet the loader sends.
      {"18 words over five blocks",
       Packet(0x0402, std::vector<unsigned>(18, 0x2A55)),
       {0xE7, 0xE4}},
      {"32 words, the most it takes",
       Packet(0x0600, std::vector<unsigned>(32, 0x1A5A)),
       {0xE7, 0xE4}},
      // What the chip cannot store as it came is refused, not cut to fit:
      // the last byte of an odd count, the top two bits of a program word,
      // the high byte of an EEPROM word.
      {"odd count",
       [] {
         auto p = Packet(0x0500, {0x0ABC});
         p[3] = 3;
         p.push_back(0x99);
         p[4] = static_cast<std::uint8_t>(p[4] + 0x99);
         return p;
       }(),
       {0xE7, 0xE6}},
      {"a count of one",
       [] {
         Bytes p{0xE3, 0x05, 0x08, 0x01, 0x42, 0x42};
         return p;
       }(),
       {0xE7, 0xE6}},
      {"program word above 0x3FFF", Packet(0x0580, {0x0123, 0x4123}), {0xE7, 0xE6}},
      {"its own words, erased but for the top bits",
       Packet(chip.kept() + 8, {0xFFFF}),
       {0xE7, 0xE6}},
      {"EEPROM word above 0x00FF", Packet(0x2100 + 5, {0x0055, 0x0155}), {0xE7, 0xE6}},
      {"a hello again", {0xEA}, {0xEB}},
  };

  Session s(chip, 19200);
  s.SendAt(500'000, {0xEA});
  std::vector<std::uint64_t> sentAt;
  Bytes previous{0xEA};
  for (const auto& c : cases) {
    sentAt.push_back(s.last() + GapAfter(previous));
    s.SendAt(sentAt.back(), c.packet);
    previous = c.packet;
  }
  // A packet cut short (the rest never comes) is dropped after ~100 ms; once
  // the line has been quiet for as long again, the next command is read.
  const std::uint64_t cutAt = s.last() + GapAfter(previous);
  s.SendAt(cutAt, {0xE3, 0x00, 0x60, 0x04});
  const std::uint64_t afterCutAt = cutAt + 1'500'000;
  s.SendAt(afterCutAt, Packet(0x0060, {0x0123}));
  const std::uint64_t endAt = afterCutAt + kPacketGap;
  s.SendAt(endAt, {0xED}).RunTo(endAt + kCyclesPerSecond / 10);

  const Outcome o = s.Run({{0x0000, 0x0010},
                           {0x0040, 0x0044},
                           {0x0060, 0x0061},
                           {0x0100, 0x0104},
                           {0x0300, 0x0301},
                           {0x0400, 0x0418},
                           {0x0600, 0x0621},
                           {0x0500, 0x0504},
                           {0x0580, 0x0582},
                           {chip.kept(), chip.kept() + 0x10},
                           {chip.kept() - 4, chip.kept()}},
                          chip.eeprom);
  ASSERT_TRUE(o.ran) << o.output.substr(0, 2000);

  EXPECT_EQ(o.Sent(0, 500'000), Bytes{}) << "nothing before the hello";
  EXPECT_EQ(o.Sent(500'000, sentAt[0]), (Bytes{0xEB}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::uint64_t next = i + 1 < cases.size() ? sentAt[i + 1] : cutAt;
    EXPECT_EQ(o.Sent(sentAt[i], next), cases[i].answer) << cases[i].what;
  }
  // The status byte goes out only once the packet is written and read back.
  // A program packet within two flash blocks has its 0xE7 go before any of
  // that, to be on the line meanwhile; after any other packet it waits for
  // the writes too, which on the chip take a block's time per EEPROM byte.
  const auto eecon1 = o.Cycles("eecon1"), txreg = o.Cycles("txreg");
  auto early_answer = [](const Bytes& p) {
    const unsigned w = p[1] << 8 | p[2];
    return p[1] != 0x21 && 2 * (w % 4) + p[3] <= 16;
  };
  // What already holds the packet's words is not written again: no write
  // (WR) in the window of such a packet, one in that of a changed one.
  auto writes_in = [&](std::size_t i) {
    const std::uint64_t from = sentAt[i], to = i + 1 < cases.size() ? sentAt[i + 1] : cutAt;
    int n = 0;
    for (const auto& w : o.writes)
      n += w.reg == "eecon1" && (w.value & 0x02) && w.cycle >= from && w.cycle < to;
    return n;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string what = cases[i].what;
    if (what == "the same two words again" || what == "EEPROM, the same bytes again") {
      EXPECT_EQ(writes_in(i), 0) << what;
    } else if (what == "two words inside a block" || what == "one of them changed") {
      EXPECT_EQ(writes_in(i), 4) << what << ": the block's four words";
    } else if (what == "EEPROM") {
      EXPECT_EQ(writes_in(i), 3) << what;
    }
  }
  int early = 0, late = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::uint64_t from = sentAt[i], to = i + 1 < cases.size() ? sentAt[i + 1] : cutAt;
    std::vector<std::uint64_t> ee, tx;
    std::copy_if(eecon1.begin(), eecon1.end(), std::back_inserter(ee),
                 [&](auto c) { return c >= from && c < to; });
    std::copy_if(txreg.begin(), txreg.end(), std::back_inserter(tx),
                 [&](auto c) { return c >= from && c < to; });
    if (cases[i].packet[0] != 0xE3 || ee.empty() || tx.size() != 2) continue;
    EXPECT_GT(tx[1], ee.back()) << cases[i].what << ": the status before the write";
    if (early_answer(cases[i].packet)) {
      ++early;
      EXPECT_LT(tx[0], ee.front()) << cases[i].what << ": 0xE7 after the checks";
    } else {
      ++late;
      EXPECT_GT(tx[0], ee.back()) << cases[i].what << ": 0xE7 before the write";
    }
  }
  EXPECT_GT(early, 3);
  EXPECT_EQ(late, 5);
  EXPECT_EQ(o.Sent(cutAt, afterCutAt), Bytes{}) << "a cut packet gets no answer";
  EXPECT_EQ(o.Sent(afterCutAt, endAt), (Bytes{0xE7, 0xE4}));
  EXPECT_EQ(o.Sent(endAt, ~0ull), (Bytes{0xE4}));

  auto rom = [&](unsigned a) { return o.rom.count(a) ? o.rom.at(a) : ~0u; };
  // The bootloader's reset jump stays; the application's first words went to
  // the slot, the rest where they belong.
  for (unsigned a = 0; a < 4; ++a) EXPECT_EQ(rom(a), WordOf(own, a)) << a;
  EXPECT_EQ(rom(chip.slot() + 0), 0x018Au);
  EXPECT_EQ(rom(chip.slot() + 1), 0x2805u);
  EXPECT_EQ(rom(chip.slot() + 2), kErased);
  EXPECT_EQ(rom(chip.slot() + 3), kErased);
  EXPECT_EQ(rom(0x0004), 0x0009u);
  EXPECT_EQ(rom(0x0005), 0x0186u);
  EXPECT_EQ(rom(0x0006), 0x2806u);
  EXPECT_EQ(rom(0x0007), kErased);
  EXPECT_EQ(rom(0x0040), kErased) << "a wrong sum writes nothing";
  // Inside one block: the words around the two written stay as they were.
  EXPECT_EQ(rom(0x0100), kErased);
  EXPECT_EQ(rom(0x0101), kErased);
  EXPECT_EQ(rom(0x0102), 0x1234u);
  EXPECT_EQ(rom(0x0103), 0x0568u);
  EXPECT_EQ(rom(0x0300), kErased);
  EXPECT_EQ(rom(0x0401), kErased);
  for (unsigned a = 0x0402; a < 0x0414; ++a) EXPECT_EQ(rom(a), 0x2A55u) << std::hex << a;
  EXPECT_EQ(rom(0x0414), kErased);
  for (unsigned a = 0x0600; a < 0x0620; ++a) EXPECT_EQ(rom(a), 0x1A5Au) << std::hex << a;
  EXPECT_EQ(rom(0x0620), kErased);
  EXPECT_EQ(rom(0x0500), kErased) << "an odd count writes nothing";
  EXPECT_EQ(rom(0x0580), kErased) << "nothing of a packet with a word above 0x3FFF";
  EXPECT_EQ(rom(0x0581), kErased);
  EXPECT_EQ(rom(0x0060), 0x0123u);
  EXPECT_EQ(rom(chip.kept() - 2), kErased) << "nothing of a refused packet is written";
  for (unsigned a = chip.kept(); a < chip.kept() + 0x10; ++a) {
    if (a >= chip.slot() && a < chip.slot() + 4) continue;
    EXPECT_EQ(rom(a), WordOf(own, a)) << std::hex << a;
  }
  ASSERT_EQ(o.eeprom.size(), chip.eeprom);
  EXPECT_EQ(o.eeprom.at(0), 0xA5u);
  EXPECT_EQ(o.eeprom.at(1), 0x5Au);
  EXPECT_EQ(o.eeprom.at(2), 0x01u);
  // gpsim's EEPROM starts cleared.
  EXPECT_EQ(o.eeprom.at(5), 0x00u) << "nothing of a packet with an EEPROM word above 0x00FF";
  EXPECT_EQ(o.eeprom.at(6), 0x00u);
  EXPECT_EQ(o.eeprom.at(chip.eeprom - 1), 0x77u);

  // After the end command the application runs: its first write to PORTB.
  const auto portb = o.Cycles("portb");
  ASSERT_FALSE(portb.empty());
  EXPECT_GT(portb.front(), endAt);
  EXPECT_LT(portb.front(), endAt + kCyclesPerSecond / 100);
}

TEST_F(FirmwareInGpsim, WithoutAnApplicationItStaysAfterTheWindow) {
  Session s(kChips[0], 19200);
  s.SendAt(3 * kCyclesPerSecond, {0xEA}).SendAt(3 * kCyclesPerSecond + kPacketGap, {0xED});
  s.RunTo(s.last() + kPacketGap);
  const Outcome o = s.Run({});
  ASSERT_TRUE(o.ran) << o.output.substr(0, 2000);
  EXPECT_EQ(o.Sent(), (Bytes{0xEB, 0xE4}));
  EXPECT_TRUE(o.Cycles("portb").empty());
}

// A pause longer than the gap after a packet's header, and then its data,
// which hold a packet of their own with a good sum: none of it is written or
// answered, and once the line has been quiet the next packet is.
TEST_F(FirmwareInGpsim, TheTailOfABrokenPacketIsNotReadAsCommands) {
  const Chip& chip = kChips[0];
  Bytes inner = Packet(0x0840, {0x1111, 0x2222, 0x3333});
  inner.push_back(0x00);
  ASSERT_EQ(inner.size(), 12u);
  std::uint8_t sum = 0;
  for (auto b : inner) sum = static_cast<std::uint8_t>(sum + b);
  const Bytes header{0xE3, 0x08, 0x00, 0x0C, sum};

  Session s(chip, 19200);
  s.SendAt(500'000, {0xEA});
  const std::uint64_t headerAt = 500'000 + kPacketGap;
  const std::uint64_t tailAt = headerAt + kCyclesPerSecond * 15 / 100;  // 150 ms later
  const std::uint64_t nextAt = tailAt + kCyclesPerSecond * 4 / 10;
  s.SendAt(headerAt, header)
      .SendAt(tailAt, inner)
      .SendAt(nextAt, Packet(0x0880, {0x0ABC}))
      .RunTo(nextAt + kPacketGap);
  const Outcome o = s.Run({{0x0800, 0x0806}, {0x0840, 0x0844}, {0x0880, 0x0881}});
  ASSERT_TRUE(o.ran) << o.output.substr(0, 2000);
  EXPECT_EQ(o.Sent(0, headerAt), (Bytes{0xEB}));
  EXPECT_EQ(o.Sent(headerAt, nextAt), Bytes{}) << "no answer to the broken packet or to its tail";
  EXPECT_EQ(o.Sent(nextAt, ~0ull), (Bytes{0xE7, 0xE4}));
  for (unsigned a = 0x0800; a < 0x0806; ++a) EXPECT_EQ(o.rom.at(a), kErased) << std::hex << a;
  for (unsigned a = 0x0840; a < 0x0844; ++a) EXPECT_EQ(o.rom.at(a), kErased) << std::hex << a;
  EXPECT_EQ(o.rom.at(0x0880), 0x0ABCu);
}

// A host that sends a hello every 100 ms after a broken packet never leaves
// the line quiet for a gap; it is answered all the same, within ~2 s.
TEST_F(FirmwareInGpsim, HellosAfterABrokenPacketAreAnsweredInTheEnd) {
  Session s(kChips[0], 19200);
  s.SendAt(500'000, {0xEA}).SendAt(500'000 + kPacketGap, {0xE3, 0x00});
  const std::uint64_t firstHello = 500'000 + kPacketGap + kCyclesPerSecond * 15 / 100;
  for (int i = 0; i < 40; ++i) s.SendAt(firstHello + i * kCyclesPerSecond / 10, {0xEA});
  s.RunTo(s.last() + kPacketGap);
  const Outcome o = s.Run({});
  ASSERT_TRUE(o.ran) << o.output.substr(0, 2000);
  const auto answers = o.Cycles("txreg");
  ASSERT_GE(answers.size(), 2u) << "the second hello answer never came";
  const double after = static_cast<double>(answers[1] - firstHello) / kCyclesPerSecond;
  EXPECT_GT(after, 1.8);
  EXPECT_LT(after, 2.3);
  std::cout << "first hello answered after the broken packet: " << after << " s\n";
}

// The application of the image, written once; then resets: one with no
// hello (the application starts when the window closes), one with a hello
// inside the window (the bootloader serves, the application does not start).
TEST_F(FirmwareInGpsim, TheHelloWindowDecidesWhatRuns) {
  const Chip& chip = kChips[0];
  const auto image = ReadWords(VELTRA_PICPROG_HEX);
  std::vector<unsigned> first(16);
  for (unsigned a = 0; a < 16; ++a) first[a] = image.at(a);
  std::vector<unsigned> second(16);
  for (unsigned a = 0; a < 16; ++a) second[a] = image.at(16 + a);

  Session s(chip, 19200);
  s.SendAt(100'000, {0xEA})
      .SendAt(200'000, Packet(0, {first.begin(), first.begin() + 8}))
      .SendAt(300'000, Packet(8, {first.begin() + 8, first.end()}))
      .SendAt(400'000, Packet(16, {second.begin(), second.begin() + 8}))
      .SendAt(500'000, Packet(24, {second.begin() + 8, second.end()}))
      .RunTo(1'000'000)
      .Reset();
  const std::uint64_t quietReset = s.last();
  s.RunTo(quietReset + 2 * kCyclesPerSecond).Reset();
  const std::uint64_t helloReset = s.last();
  s.SendAt(helloReset + 4 * kCyclesPerSecond / 10, {0xEA}).RunTo(helloReset + 3 * kCyclesPerSecond);
  const Outcome o = s.Run({});
  ASSERT_TRUE(o.ran) << o.output.substr(0, 2000);

  EXPECT_EQ(o.Sent(0, quietReset), (Bytes{0xEB, 0xE7, 0xE4, 0xE7, 0xE4, 0xE7, 0xE4, 0xE7, 0xE4}));
  std::vector<std::uint64_t> quiet, served;
  for (auto c : o.Cycles("portb")) (c < helloReset ? quiet : served).push_back(c);
  ASSERT_FALSE(quiet.empty()) << "the application never started";
  // The window: one second, give or take the ticks' own slack.
  const double window = static_cast<double>(quiet.front() - quietReset) / kCyclesPerSecond;
  EXPECT_GT(window, 0.99);
  EXPECT_LT(window, 1.02);
  std::cout << "hello window measured: " << window << " s\n";
  EXPECT_EQ(o.Sent(helloReset, ~0ull), (Bytes{0xEB}));
  EXPECT_TRUE(served.empty()) << "the application ran although the hello came in time";
}

// Every speed the loader offers: a hello and a packet of 8 words, answered
// and written; the answer's last byte also read off the TX pin by gpsim's
// usart module at the nominal speed, against the chip's own rounding of it.
TEST_F(FirmwareInGpsim, EverySpeed) {
  for (int baud : kBauds) {
    SCOPED_TRACE(baud);
    const std::uint64_t gap = 30ull * 10 * kCyclesPerSecond / baud;  // 30 bytes' time
    Session s(kChips[0], baud);
    s.SendAt(500'000, {0xEA})
        .SendAt(500'000 + gap, Packet(0x0010, {1, 2, 3, 4, 5, 6, 7, 0x3FFF}))
        .RunTo(500'000 + 2 * gap);
    const Outcome o = s.Run({{0x0010, 0x0018}});
    ASSERT_TRUE(o.ran) << o.output.substr(0, 2000);
    EXPECT_EQ(o.Sent(), (Bytes{0xEB, 0xE7, 0xE4}));
    EXPECT_EQ(o.lineByte, 0xE4);
    for (unsigned a = 0; a < 7; ++a)
      EXPECT_EQ(o.rom.count(0x10 + a) ? o.rom.at(0x10 + a) : 0, a + 1);
  }
}

// A packet of erased words on the bootloader's own is answered about a byte
// time after its 0xE7 at 38,400 baud: its status byte is then put in TXREG
// close to the cycle the 0xE7 leaves the shift register, which gpsim's USART
// loses at some phases of its baud clock. The chip is reset a cycle later
// each time, over a bit time, so that its baud clock starts at each phase
// against the host's bytes; each answer's last byte is read off the TX pin.
TEST_F(FirmwareInGpsim, AStatusCloseBehindItsFirstByteLeavesTheLine) {
  const Chip& chip = kChips[0];
  constexpr int kBaud = 38400;
  constexpr std::uint64_t kBitCycles = kCyclesPerSecond / kBaud;
  const Bytes packet = Packet(chip.kept() + 0x80, std::vector<unsigned>(16, kErased));
  const std::uint64_t gap = (packet.size() + 8) * 11 * kCyclesPerSecond / kBaud;
  constexpr std::uint64_t kRound = 200'000;
  Session s(chip, kBaud);
  for (std::uint64_t k = 0; k <= kBitCycles; ++k) {
    const std::uint64_t at = 100'000 + k * (kRound + 1);
    s.RunTo(at).Reset();
    s.SendAt(at + 20'000, {0xEA}).SendAt(at + 40'000, packet).RunTo(at + 40'000 + gap).ReadLine();
  }
  const Outcome o = s.Run({});
  ASSERT_TRUE(o.ran) << o.output.substr(0, 2000);
  ASSERT_EQ(o.lineBytes.size(), kBitCycles + 2);  // one a round, and one at the end
  std::string lost;
  for (std::size_t k = 0; k + 1 < o.lineBytes.size(); ++k)
    if (o.lineBytes[k] != 0xE4) lost += " " + std::to_string(k);
  EXPECT_EQ(lost, "") << "rounds whose answer did not end with 0xE4";
}

// A 4K part: the words beyond its memory are taken only as erased, and its
// own words sit one page lower.
TEST_F(FirmwareInGpsim, FourKPartKeepsItsTopPage) {
  const Chip& chip = kChips[3];
  Session s(chip, 19200);
  s.SendAt(500'000, {0xEA})
      .SendAt(600'000, Packet(0x1000, {kErased, kErased}))
      .SendAt(700'000, Packet(0x1FF0, {0x0001}))
      .SendAt(800'000, Packet(0x0000, {0x0ABC}))
      .SendAt(900'000, Packet(chip.kept() - 1, {0x0155, 0x0000}))
      .SendAt(1'000'000, Packet(0x2100 + chip.eeprom, {0x0001}))
      .RunTo(1'100'000);
  const Outcome o = s.Run(
      {{chip.slot(), chip.slot() + 1}, {0x0000, 0x0004}, {chip.kept() - 1, chip.kept()}});
  ASSERT_TRUE(o.ran) << o.output.substr(0, 2000);
  EXPECT_EQ(o.Sent(), (Bytes{0xEB, 0xE7, 0xE4, 0xE7, 0xE6, 0xE7, 0xE4, 0xE7, 0xE6, 0xE7, 0xE6}));
  EXPECT_EQ(o.rom.at(chip.slot()), 0x0ABCu);
  EXPECT_EQ(o.rom.at(chip.kept() - 1), kErased);
  EXPECT_NE(o.rom.at(0), 0x0ABCu);
}

// The built-in image as the loader sends it, every record of it; then it runs
// and blinks RB0 with the period its source gives (2,565,932 cycles a half
// period in the delay, and the few of the loop around it).
TEST_F(FirmwareInGpsim, WritesTheBuiltInImageAndRunsIt) {
  const Chip& chip = kChips[0];
  const auto image = ReadWords(VELTRA_PICPROG_HEX);
  ASSERT_EQ(image.size(), 8192u);
  Session s(chip, 19200);
  s.SendAt(500'000, {0xEA});
  std::vector<std::uint64_t> sentAt;
  for (unsigned a = 0; a < 8192; a += 8) {
    std::vector<unsigned> words;
    for (unsigned i = 0; i < 8; ++i) words.push_back(image.at(a + i));
    sentAt.push_back(s.last() + kPacketGap);
    s.SendAt(sentAt.back(), Packet(a, words));
  }
  const std::uint64_t endAt = s.last() + kPacketGap;
  s.SendAt(endAt, {0xED}).RunTo(endAt + 4 * kCyclesPerSecond);
  const Outcome o = s.Run({{0x0000, 0x2000}});
  ASSERT_TRUE(o.ran) << o.output.substr(0, 2000);

  for (std::size_t i = 0; i < sentAt.size(); ++i) {
    const std::uint64_t next = i + 1 < sentAt.size() ? sentAt[i + 1] : endAt;
    ASSERT_EQ(o.Sent(sentAt[i], next), (Bytes{0xE7, 0xE4})) << "packet " << i;
  }
  EXPECT_EQ(o.Sent(endAt, ~0ull), (Bytes{0xE4}));

  const auto own = ReadWords(HexPath(chip, 19200));
  ASSERT_EQ(o.rom.size(), 8192u);
  for (unsigned a = 0; a < 8192; ++a) {
    if (a < 4 || a >= chip.kept()) continue;
    ASSERT_EQ(o.rom.at(a), image.at(a)) << std::hex << a;
  }
  for (unsigned a = 0; a < 4; ++a) {
    EXPECT_EQ(o.rom.at(a), WordOf(own, a));
    EXPECT_EQ(o.rom.at(chip.slot() + a), image.at(a));
  }
  for (unsigned a = chip.kept(); a < 8192; ++a) {
    if (a >= chip.slot() && a < chip.slot() + 4) continue;
    ASSERT_EQ(o.rom.at(a), WordOf(own, a)) << std::hex << a;
  }

  // The first write clears RB0's latch; each toggle after it is one pass of
  // the blink loop.
  const auto portb = o.Cycles("portb");
  ASSERT_GE(portb.size(), 4u);
  EXPECT_GT(portb.front(), endAt);
  for (std::size_t i = 2; i < portb.size(); ++i) {
    const double half = static_cast<double>(portb[i] - portb[i - 1]);
    EXPECT_NEAR(half, 2'565'932.0, 2'565'932.0 * 0.01) << i;
  }
}

}  // namespace
