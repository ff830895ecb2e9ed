// SPDX-License-Identifier: MIT
// --image files through the command line into the simulated device: every
// kind of file that would be written wrongly is refused, with its line and
// why, before the port is touched; the forms that are sound are written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "hex/intel_hex.h"
#include "tests/job/open_watch.h"
#include "tests/support/bootsim.h"
#include "tests/support/cli_paths.h"
#include "tests/support/process.h"
#include "tests/support/test_dir.h"

namespace veltra::testing {
namespace {

// Builds one record line with hex::AppendRecord. The eol argument lets the sound cases try each
// line ending and trailing spaces with the same records.
std::string Rec(std::uint8_t type, std::uint16_t address, std::vector<std::uint8_t> data,
                const char* eol = "\n") {
  std::string line;
  hex::AppendRecord(line, type, address, data, eol);
  return line;
}
// Alternates 0x34 and 0x12 from an even index, so each pair is the little-endian word 0x1234,
// which fits in 14 bits. An odd n leaves a lone 0x34, as the odd_count case needs.
std::vector<std::uint8_t> Bytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 2 ? 0x12 : 0x34);
  return b;
}
// An extended linear address record with base 0000, so later data addresses are taken as they
// stand.
const std::string kExt = ":020000040000FA\n";
const std::string kEof = ":00000001FF\n";
// Two bytes 34 12 at byte address 0010, which is word 0008 = 1234. The word_given_two_values case
// refers back to this record.
const std::string kData = ":020010003412A8\n";

// Binary mode writes "\r\n", "\r" and NUL bytes exactly as given. The temporary stream is closed
// at the end of the statement, so the file is complete before any process reads it.
std::string WriteFile(const std::string& name, const std::string& text) {
  const std::string path = TestPath("image-" + name + ".hex");
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(CliImage, MalformedFilesAreRefusedWithLineAndReasonAndNothingIsSent) {
  struct Case {
    const char* name;
    std::string text;
    // The 1-based line the message must name after the path.
    int line;
    std::string reason;
  };
  // The explicit length 16 keeps the embedded NUL: 9 characters, the NUL, then 6 more. Blank lines
  // after the end record pass only if nothing follows them; the line reported is the first blank
  // line (3), not the data record after it. The boundary cases put program memory below byte 4000,
  // the configuration area from 4000 to below 4200, and EEPROM from 4200 to below 4400.
  const std::vector<Case> cases{
      {"no_end_record", kExt + kData, 2, "ends without an end record"},
      {"linear_base_not_zero", ":020000040001F9\n" + kData + kEof, 1, "base 0001"},
      {"segment_base_not_zero", Rec(2, 0, {0x10, 0x00}) + kData + kEof, 1, "base 1000"},
      {"unknown_type", kExt + Rec(6, 0, {}) + kEof, 2, "record type 06"},
      {"program_into_configuration", kExt + Rec(0, 0x3FFC, Bytes(8)) + kEof, 2,
       "run from program memory into the configuration area"},
      {"configuration_into_eeprom", kExt + Rec(0, 0x41FC, Bytes(8)) + kEof, 2,
       "run from the configuration area into the EEPROM data area"},
      {"outside_memory", kExt + Rec(0, 0x4400, Bytes(2)) + kEof, 2, "outside the device's memory"},
      {"odd_address", kExt + Rec(0, 0x0011, Bytes(2)) + kEof, 2, "odd byte address 0011"},
      {"odd_count", kExt + Rec(0, 0x0010, Bytes(3)) + kEof, 2, "odd byte count 3"},
      {"too_long", kExt + Rec(0, 0x0000, Bytes(38)) + kEof, 2, "at most 36"},
      // Values the device cannot hold, and words given twice over.
      {"program_word_over_14_bits", kExt + Rec(0, 0x0010, {0x34, 0x12, 0x00, 0x40}) + kEof, 2,
       "program word 0009 is 4000: the device keeps 14 bits"},
      {"eeprom_word_over_8_bits", kExt + Rec(0, 0x4202, {0xFF, 0x00, 0x00, 0x01}) + kEof, 2,
       "EEPROM word 2102 is 0100: the device keeps 8 bits"},
      {"word_given_two_values", kExt + kData + Rec(0, 0x0010, {0x35, 0x12}) + kEof, 3,
       "word 0008 is 1235 here but 1234 on line 2"},
      {"records_overlap",
       kExt + Rec(0, 0x4200, {1, 0, 2, 0}) + kData + Rec(0, 0x4202, {3, 0}) + kEof, 4,
       "word 2101 is 0003 here but 0002 on line 2"},
      {"not_hex", kExt + ":0200100034G2A8\n" + kEof, 2, "'G' is not a hex digit"},
      {"nul_byte",
       kExt +
           std::string(":02001000\0"
                       "412A8\n",
                       16) +
           kEof,
       2, "character 0x00 is not a hex digit"},
      {"bad_checksum", kExt + ":020010003412A9\n" + kEof, 2, "bad checksum"},
      {"no_checksum", kExt + ":020010003412\n" + kEof, 2, "does not match the record's length"},
      {"record_after_end", kExt + kEof + kData, 3, "after the end record"},
      {"record_after_blank_lines_after_end", kExt + kEof + "\n" + kData, 3, "empty line"},
      {"empty_line", kExt + "\n" + kData + kEof, 2, "empty line"},
      {"no_colon", kExt + "020010003412A8\n" + kEof, 2, "does not begin with ':'"},
      {"byte_order_mark", "\xEF\xBB\xBF" + kExt + kData + kEof, 1,
       "starts with a UTF-8 byte-order mark (EF BB BF)"},
  };
  // One simulator serves every case. No case may reach it, and its received-byte count is checked
  // once at the end.
  Sim sim;
  ASSERT_TRUE(sim.Start({"--timeout-s", "60"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteFile(c.name, c.text);
    // Exit status 4 marks a refused image.
    Child cli = Child::Start({kCli, "--port", sim.port, "--image", path});
    ASSERT_TRUE(cli.Wait(10000));
    EXPECT_EQ(cli.status, 4);
    const std::string where = "veltra-loader-cli: " + path + ":" + std::to_string(c.line) + ": ";
    // rfind with position 0 is a starts-with test: the message must open with the program name,
    // path and line.
    EXPECT_EQ(cli.errText.rfind(where, 0), 0u) << cli.errText;
    EXPECT_NE(cli.errText.find(c.reason), std::string::npos) << cli.errText;
    EXPECT_NE(cli.errText.find("Nothing was sent."), std::string::npos) << cli.errText;
    EXPECT_EQ(cli.outText, "");  // no status: the port was never opened
  }
  // The simulator is stopped and then waited for before its figures are read. The figure must be 0
  // after all the refused runs.
  sim.child.Signal(SIGTERM);
  ASSERT_TRUE(sim.child.Wait(5000));
  EXPECT_EQ(sim.Figure(R"(bytes received (\d+))"), 0) << sim.child.errText;
}

TEST(CliImage, SoundFilesInEveryFormAreWritten) {
  // Program words and an EEPROM word; configuration words never go out.
  const auto records = [](const char* eol) {
    // The 16 bytes at 3FF0 fill program memory up to the configuration boundary at 4000 without
    // crossing it. The two bytes at 4200 make the one EEPROM word the simulator must report.
    return Rec(4, 0, {0, 0}, eol) + Rec(0, 0x0000, {0xA0, 0x30, 0x8A, 0x00}, eol) +
           Rec(0, 0x3FF0, Bytes(16), eol) + Rec(0, 0x4200, {0xAA, 0x00}, eol) + Rec(1, 0, {}, eol);
  };
  std::string lower = records("\n");
  // Casting to unsigned char before std::tolower avoids undefined behaviour for negative char
  // values. The colon and digits stay as they are.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string text;
    bool configNote;
  };
  const std::vector<Case> cases{
      {"lf", records("\n"), false},
      {"cr_lf", records("\r\n"), false},
      {"cr", records("\r"), false},
      {"lower_case", lower, false},
      // Editors leave them after the last line.
      {"blank_lines_after_end", records("\n") + "\n \t\r\n\n", false},
      {"configuration_and_start_address_no_final_eol",
       Rec(0, 0x4000, {0xFF, 0x3F, 0x72, 0x3F}) + Rec(5, 0, {0, 0, 0, 0}, "  \n") +
           records("\n").substr(0, records("\n").size() - 1),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteFile(c.name, c.text);
    // Each case gets a fresh simulator, because it exits once the Write is done and its own status
    // is checked.
    Sim sim;
    // The simulator is given the same file, EEPROM included, to compare against. Its exit status
    // must be 0.
    ASSERT_TRUE(sim.Start({"--compare", path, "--compare-eeprom", "--timeout-s", "30"}));
    Child cli = Child::Start({kCli, "--port", sim.port, "--image", path});
    ASSERT_TRUE(cli.Wait(20000));
    ASSERT_TRUE(sim.child.Wait(10000));
    EXPECT_EQ(cli.status, 0) << cli.outText << cli.errText;
    EXPECT_EQ(sim.child.status, 0) << sim.child.errText;
    EXPECT_EQ(sim.Figure(R"((\d+) configuration words)"), 0) << sim.child.errText;
    EXPECT_EQ(sim.Figure(R"((\d+) EEPROM words)"), 1) << sim.child.errText;
    if (c.configNote) {
      EXPECT_EQ(cli.errText, "veltra-loader-cli: " + path +
                                 ": 1 record of the configuration area left out: the loader "
                                 "never writes it.\n");
    } else {
      EXPECT_EQ(cli.errText, "");
    }
  }
}

// --check-image gives a file the Write's own verdict: its exit status and
// the lines a Write prints for it, and nothing but a file is opened. With a
// Write's --packet-bytes and --no-eeprom it counts what that Write sends,
// and that Write sends as many data packets as it said.
TEST(CliImage, CheckImageSaysWhatAWriteWouldSay) {
  // Two adjacent 16-byte program records and two adjacent 2-byte EEPROM records. Sent as they are,
  // that makes 4 data packets. With --packet-bytes 32 each pair joins into one, so the six records
  // become 4 and the packets become 2. --no-eeprom drops the EEPROM records: 2 packets, or 1 when
  // joined.
  const std::string joinable = kExt + Rec(0, 0x0000, Bytes(16)) + Rec(0, 0x0010, Bytes(16)) +
                               Rec(0, 0x4200, {1, 0}) + Rec(0, 0x4202, {2, 0}) + kEof;
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> options;
    int status;
    // The text between "a Write takes it: " and ", sha256 ".
    std::string sends;  // when it passes: what a Write takes
    long packets;       // and the data packets that Write sends
    bool note;          // the Write's note on configuration records
  };
  const std::vector<Case> cases{
      {"sound", kExt + kData + kEof, {}, 0, "3 records", 1, false},
      {"blank_lines_after_end", kExt + kData + kEof + "\n\r\n", {}, 0, "3 records", 1, false},
      {"configuration_left_out",
       Rec(0, 0x4000, {0xFF, 0x3F}) + kData + kEof,
       {},
       0,
       "3 records",
       1,
       true},
      {"joinable", joinable, {}, 0, "6 records", 4, false},
      {"joined",
       joinable,
       {"--packet-bytes", "32"},
       0,
       "4 records (6 joined into packets of up to 32 bytes)",
       2,
       false},
      {"no_eeprom",
       joinable,
       {"--no-eeprom"},
       0,
       "6 records, 2 of the EEPROM data area passed over (--no-eeprom)",
       2,
       false},
      {"joined_no_eeprom",
       joinable,
       {"--no-eeprom", "--packet-bytes", "32"},
       0,
       "4 records (6 joined into packets of up to 32 bytes), 1 of the EEPROM data area passed "
       "over (--no-eeprom)",
       1,
       false},
      {"bad_checksum", kExt + ":020010003412A9\n" + kEof, {}, 4, "", 0, false},
      {"bad_checksum_joined",
       kExt + ":020010003412A9\n" + kEof,
       {"--packet-bytes", "32"},
       4,
       "",
       0,
       false},
      {"blank_line_among_records", kExt + "\n" + kData + kEof, {}, 4, "", 0, false},
      {"no_end_record", kExt + kData, {"--no-eeprom"}, 4, "", 0, false},
  };
  // This simulator is used only for the Writes of refused files, so it must end having received
  // nothing.
  Sim refusing;
  ASSERT_TRUE(refusing.Start({"--timeout-s", "60"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteFile(std::string("check-") + c.name, c.text);
    // The check gets the same options as the Write that follows, so the counts it reports match
    // what that Write sends.
    std::vector<std::string> argv{kCli, "--check-image", path};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    Child check = Child::Start(argv);
    ASSERT_TRUE(check.Wait(10000));
    EXPECT_EQ(check.status, c.status) << check.errText;
    // argv is reused so the Write sees exactly the options the check was given.
    argv = {kCli, "--image", path};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    if (c.status == 0) {
      const std::string says = path + ": a Write takes it: " + c.sends + ", sha256 ";
      EXPECT_EQ(check.outText.rfind(says, 0), 0u) << check.outText;
      // After the prefix come exactly 64 characters and then one more character.
      EXPECT_EQ(check.outText.size(), says.size() + 64 + 1) << check.outText;
      EXPECT_EQ(check.errText, c.note ? "veltra-loader-cli: " + path +
                                            ": 1 record of the configuration area left out: "
                                            "the loader never writes it.\n"
                                      : "");
      // A passing file is really written to a fresh simulator, to confirm the packet count the
      // check implied.
      Sim sim;
      ASSERT_TRUE(sim.Start({"--timeout-s", "30"}));
      argv.insert(argv.end(), {"--port", sim.port});
      Child write = Child::Start(argv);
      ASSERT_TRUE(write.Wait(20000));
      ASSERT_TRUE(sim.child.Wait(10000));
      EXPECT_EQ(write.status, 0) << write.outText << write.errText;
      EXPECT_EQ(sim.Figure(R"(data packets (\d+))"), c.packets) << sim.child.errText;
      // Skips the refused-file checks below.
      continue;
    }
    // The Write of the same file, refused before the port is touched.
    argv.insert(argv.end(), {"--port", refusing.port});
    Child write = Child::Start(argv);
    ASSERT_TRUE(write.Wait(10000));
    EXPECT_EQ(write.status, c.status);
    // The check and the Write must print the same refusal, byte for byte.
    EXPECT_EQ(check.errText, write.errText);
    EXPECT_NE(check.errText.find(path + ":"), std::string::npos) << check.errText;
    EXPECT_EQ(check.outText, "");
  }
  refusing.child.Signal(SIGTERM);
  ASSERT_TRUE(refusing.child.Wait(5000));
  EXPECT_EQ(refusing.Figure(R"(bytes received (\d+))"), 0) << refusing.child.errText;
}

// The device's memory as its simulator dumped it: word address to value.
std::map<unsigned, unsigned> DumpedWords(const std::string& path) {
  // Reads the whole dump into memory and parses it with the same reader the tests depend on. Any
  // fault fails the test but still returns what was read.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const hex::ReadResult read = hex::ReadRecords(text.str());
  EXPECT_FALSE(read.fault.has_value()) << path;
  std::map<unsigned, unsigned> bytes;
  unsigned base = 0;
  for (const hex::Record& r : read.records) {
    // The two data bytes, high byte first, form the upper 16 bits of later addresses. For example,
    // 00 01 gives base 00010000.
    if (r.type == hex::kExtendedLinearAddress) base = (r.data.at(0) * 256u + r.data.at(1)) << 16;
    if (r.type != hex::kData) continue;
    // Each byte is keyed by its full address, so a byte given twice keeps its last value.
    for (std::size_t i = 0; i < r.data.size(); ++i) bytes[base + r.address + i] = r.data[i];
  }
  std::map<unsigned, unsigned> words;
  // Even bytes form a word's low half and odd bytes its high half. For example, 8A 00 01 28 at 0
  // gives words 0000 = 008A and 0001 = 2801. Missing halves stay 0.
  for (auto [address, value] : bytes) words[address / 2] |= address % 2 ? value << 8 : value;
  return words;
}

// A device's EEPROM data (calibration, counters, a serial number) is what
// --no-eeprom keeps: with it not one EEPROM word changes, without it the
// image's words arrive. Both read back from the device's memory.
TEST(CliImage, NoEepromLeavesTheDevicesEepromDataAlone) {
  const std::string path = WriteFile(
      "with_eeprom", Rec(4, 0, {0, 0}) + Rec(0, 0x0000, {0x8A, 0x00, 0x01, 0x28}) +
                         Rec(0, 0x4200, {0x11, 0x00, 0x22, 0x00}) + Rec(0, 0x4210, {0x5A, 0x00}) +
                         Rec(1, 0, {}));
  // The program words every Write must leave. These are the two little-endian words of the record
  // at byte 0.
  const std::map<unsigned, unsigned> program{{0x0000, 0x008A}, {0x0001, 0x2801}};
  struct Case {
    const char* name;
    std::vector<std::string> option;
    std::map<unsigned, unsigned> eeprom;
    long packets;
  };
  const std::vector<Case> cases{
      {"eeprom_sent", {}, {{0x2100, 0x11}, {0x2101, 0x22}, {0x2108, 0x5A}}, 3},
      {"no_eeprom", {"--no-eeprom"}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dump = TestPath(std::string("dump-") + c.name + ".hex");
    // A dump left by an earlier run is removed, so only this run's dump can be read.
    std::remove(dump.c_str());
    Sim sim;
    ASSERT_TRUE(sim.Start({"--dump", dump, "--timeout-s", "30"}));
    std::vector<std::string> argv{kCli, "--port", sim.port, "--image", path};
    argv.insert(argv.end(), c.option.begin(), c.option.end());
    Child cli = Child::Start(argv);
    ASSERT_TRUE(cli.Wait(20000));
    ASSERT_TRUE(sim.child.Wait(10000));
    EXPECT_EQ(cli.status, 0) << cli.outText << cli.errText;
    EXPECT_NE(cli.outText.find(kAllOk + "\n"), std::string::npos) << cli.outText;
    EXPECT_EQ(sim.child.status, 0) << sim.child.errText;
    EXPECT_EQ(sim.Figure(R"(data packets (\d+))"), c.packets) << sim.child.errText;
    std::map<unsigned, unsigned> programSeen, eepromSeen;
    // Word 2100 is byte 4200, where EEPROM begins. Everything below it counts as program memory.
    for (auto [word, value] : DumpedWords(dump))
      (word >= 0x2100 ? eepromSeen : programSeen)[word] = value;
    EXPECT_EQ(programSeen, program);
    EXPECT_EQ(eepromSeen, c.eeprom);
  }
}

// A name that leads to a port raises its DTR and RTS when opened, and so
// resets many a fixture's device; a FIFO's open wakes its other end. Both
// --check-image and a Write's --image refuse them by what they are, and the
// system saw no open of either.
TEST(CliImage, APortOrFifoNamedAsTheImageIsRefusedUnopened) {
  // The master side is kept open so the terminal that ptsname names exists for the whole test. The
  // .hex link points at that terminal, so the refusal has to see through the link.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  const std::string link = TestPath("port.hex"), fifo = TestPath("fifo.hex");
  ASSERT_EQ(symlink(terminal.c_str(), link.c_str()), 0);
  // A FIFO that is opened for reading waits for a writer, so opening it could hang the tool as
  // well as wake its other end.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases{
      {link, "a character device (a port, a terminal), not an image file: left unopened"},
      {fifo, "a FIFO, not an image file: left unopened"},
  };
  Sim sim;
  ASSERT_TRUE(sim.Start({"--timeout-s", "60"}));
  for (const Case& c : cases) {
    // Both --check-image and --image must refuse each path without ever opening it.
    for (const bool write : {false, true}) {
      SCOPED_TRACE(c.path + (write ? " as --image" : " as --check-image"));
      // The watch is set before the tool starts, so any open by the tool is counted.
      OpenWatch watch(c.path);
      ASSERT_TRUE(watch.Watching());
      Child cli = write ? Child::Start({kCli, "--port", sim.port, "--image", c.path})
                        : Child::Start({kCli, "--check-image", c.path});
      ASSERT_TRUE(cli.Wait(10000));
      EXPECT_EQ(cli.status, 4);
      // The whole error text is compared, with nothing after the refusal but "Nothing was sent."
      EXPECT_EQ(cli.errText,
                "veltra-loader-cli: " + c.path + ": " + c.reason + "\nNothing was sent.\n");
      EXPECT_EQ(cli.outText, "");
      EXPECT_EQ(watch.Opens(), 0) << "opened before it was refused";
    }
  }
  // The terminal is closed only after both paths have been refused.
  close(master);
  sim.child.Signal(SIGTERM);
  ASSERT_TRUE(sim.child.Wait(5000));
  EXPECT_EQ(sim.Figure(R"(bytes received (\d+))"), 0) << sim.child.errText;
}

}  // namespace
}  // namespace veltra::testing
