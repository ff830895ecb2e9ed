// SPDX-License-Identifier: MIT
// What the command line says about what the device answers: a wait that
// hears other bytes than EB, and a packet the device refuses, in people's
// words on standard error and in the JSON events.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/bootsim.h"
#include "tests/support/cli_paths.h"
#include "tests/support/process.h"
#include "tests/support/pty_device.h"
#include "tests/support/test_dir.h"

namespace veltra::testing {
namespace {

using Json = nlohmann::json;

const std::string kName = "veltra-loader-cli: ";

// Whatever serves the port: the simulator or a device of the test's own.
struct Line {
  virtual ~Line() = default;
  virtual std::string Port() const = 0;
};

struct SimLine : Line {
  Sim sim;
  explicit SimLine(std::vector<std::string> args) {
    args.insert(args.end(), {"--timeout-s", "30"});
    sim.Start(std::move(args));
  }
  ~SimLine() override { sim.Stop(); }
  std::string Port() const override { return sim.port; }
};

struct FakeLine : Line {
  PtyDevice device;
  explicit FakeLine(PtyDevice::Behaviour b) : device(std::move(b)) {}
  std::string Port() const override { return device.Port(); }
};

std::vector<Json> Events(const std::string& out) {
  std::vector<Json> events;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) events.push_back(Json::parse(l, nullptr, false));
  return events;
}

std::vector<std::string> Texts(const std::vector<Json>& events, const std::string& kind) {
  std::vector<std::string> texts;
  for (const Json& e : events)
    if (e.is_object() && e.value("event", "") == kind) texts.push_back(e.value("text", ""));
  return texts;
}

const Json* Result(const std::vector<Json>& events) {
  for (const Json& e : events)
    if (e.is_object() && e.value("event", "") == "result") return &e;
  return nullptr;
}

// One row per way a line answers the hello. `whileWaiting` is the line
// said once during the wait ("" for none), `atTimeout` what the end of
// --wait-timeout says; both are patterns, after the program's name.
struct HelloRow {
  const char* name;
  std::function<std::unique_ptr<Line>()> line;
  std::vector<std::string> cliArgs;
  std::string whileWaiting;
  std::string atTimeout;
};

void PrintTo(const HelloRow& r, std::ostream* os) { *os << r.name; }

const std::string kSpeedRemedy =
    "check the speed \\(-b, now 19200\\), that the bootloader is in the chip, the wiring";
const std::string kRanOut = "no answer to the hello in 1\\.5 s \\(--wait-timeout\\): ";
const std::string kSilent =
    "the line stayed silent; check that the device is powered, the speed \\(-b, now ";

const HelloRow kHelloRows[] = {
    {"silence",
     [] {
       return std::make_unique<FakeLine>(PtyDevice::Behaviour{{}, "", {}});
     },
     {},
     "",
     kRanOut + kSilent + "19200\\), the wiring, the port"},
    // A host at another speed than the device's: our bootloader, simulated,
    // hears no hello in what the wrong speed makes of it.
    {"wrong_speed",
     [] {
       return std::make_unique<SimLine>(std::vector<std::string>{"--baud", "19200"});
     },
     {"--baud", "9600"},
     "",
     kRanOut + kSilent + "9600\\), the wiring, the port"},
    {"answers_00",
     [] { return std::make_unique<SimLine>(std::vector<std::string>{"--babble"}); },
     {},
     "the device answers 00, not EB: " + kSpeedRemedy,
     kRanOut + "[0-9]+ other bytes came back \\(00\\), never EB; " + kSpeedRemedy},
    {"application_running",
     [] {
       return std::make_unique<FakeLine>(PtyDevice::Behaviour{{}, "T=23.5C\r\n", {}});
     },
     {},
     "the device sends text \\(\"[^\"]*T=23\\.5C[^\"]*\"\\), not EB: an application seems to run "
     "instead of the bootloader; " +
         kSpeedRemedy,
     kRanOut +
         "[0-9]+ other bytes came back \\(text \\(\"[^\"]*T=23\\.5C[^\"]*\"\\)\\), never EB; " +
         kSpeedRemedy},
};

class HelloAnswerTest : public ::testing::TestWithParam<HelloRow> {};

TEST_P(HelloAnswerTest, TheWaitSaysWhatComesBack) {
  const HelloRow& row = GetParam();
  const auto line = row.line();
  ASSERT_FALSE(line->Port().empty());
  std::vector<std::string> argv{kCli, "--port", line->Port(), "--wait-timeout", "1.5", "--json"};
  argv.insert(argv.end(), row.cliArgs.begin(), row.cliArgs.end());
  Child cli = Child::Start(argv);
  ASSERT_TRUE(cli.Wait(20000)) << cli.errText;
  SCOPED_TRACE("stdout:\n" + cli.outText + "\nstderr:\n" + cli.errText);
  EXPECT_EQ(cli.status, 8);

  // The window's texts stay as they are; what is added comes beside them.
  const auto events = Events(cli.outText);
  EXPECT_EQ(Texts(events, "status"),
            (std::vector<std::string>{"Reset", "Please! Turn device power ON",
                                      "Cancel of waiting POWER ON"}));
  std::vector<std::string> notes = Texts(events, "note");
  std::vector<std::string> mine;  // the lines for people on standard error, after the name
  std::istringstream err(cli.errText);
  for (std::string l; std::getline(err, l);)
    if (l.rfind(kName, 0) == 0) mine.push_back(l.substr(kName.size()));
  if (row.whileWaiting.empty()) {
    EXPECT_TRUE(notes.empty());
    ASSERT_EQ(mine.size(), 1u);
  } else {
    ASSERT_EQ(notes.size(), 1u);  // once, however long the wait
    EXPECT_TRUE(std::regex_match(notes[0], std::regex(row.whileWaiting))) << notes[0];
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0], notes[0]);
  }
  EXPECT_TRUE(std::regex_match(mine.back(), std::regex(row.atTimeout))) << mine.back();
  const Json* result = Result(events);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->value("detail", ""), mine.back());
}

INSTANTIATE_TEST_SUITE_P(Lines, HelloAnswerTest, ::testing::ValuesIn(kHelloRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A packet answered E7 and a status byte other than E4: the code said in
// words, then what the device now holds.
struct CodeRow {
  const char* name;
  std::uint8_t status;
  std::string image;  // "" for the built-in one; else the file's text
  int packet;         // the data packet refused (from 1)
  std::string cause;  // after the program's name
  std::string partly;
  bool firstByteOnly = false;  // only the E7 comes, no status byte
};

void PrintTo(const CodeRow& r, std::ostream* os) { *os << r.name; }

const std::string kRefusedBy = "the device refused the packet, and nothing of it was written: ";

const CodeRow kCodeRows[] = {
    {"bad_sum", 0xE5, "", 3,
     "wrong answer E7 E5 at line 4: the device found the packet's sum wrong: bytes changed on the "
     "way (line noise, a loose contact) and nothing of it was written; write it again",
     "the device is partly written (2 packets acknowledged): it must be written again before it "
     "is used"},
    {"refused", 0xE6, "", 3,
     "wrong answer E7 E6 at line 4: " + kRefusedBy +
         "its bootloader refuses a packet on its own words, on the configuration word, with an "
         "odd byte count or with a word too wide (program above 3FFF, EEPROM above 00FF)",
     "the device is partly written (2 packets acknowledged): it must be written again before it "
     "is used"},
    // An application linked as if no bootloader were there: its first word
    // is where the bootloader's reset jump stays.
    {"refused_on_the_bootloaders_words", 0xE6, ":020000000028D6\n:02000200FF3FBE\n:00000001FF\n", 1,
     "wrong answer E7 E6 at line 1: " + kRefusedBy +
         "word 0000 is one the bootloader keeps for itself (0000-0003, 1E00-1FFF on a 16F877A), "
         "and it takes there only 3FFF or the value it holds",
     "the device may be partly written: it must be written again before it is used"},
    {"read_back_differs", 0xE8, "", 3,
     "wrong answer E7 E8 at line 4: the device read back other than it wrote: the cell may be "
     "worn; write it again, and if the same place fails again, replace the chip",
     "the device is partly written (2 packets acknowledged): it must be written again before it "
     "is used"},
    // The packet came whole, and then the status did not: a chip may still
    // be writing; the answer is no refusal.
    {"first_byte_only", 0, "", 3,
     "wrong answer E7 at line 4: the device answered E7, then nothing within 50 ms: it may still "
     "be writing, or its status was lost on the way; write it again",
     "the device is partly written (2 packets acknowledged): it must be written again before it "
     "is used",
     true},
};

class AnswerCodeTest : public ::testing::TestWithParam<CodeRow> {};

TEST_P(AnswerCodeTest, SaysTheCodeInWords) {
  const CodeRow& row = GetParam();
  PtyDevice::Behaviour b{{0xEB}, "", {}};
  if (row.firstByteOnly)
    b.firstByteOnly = row.packet;
  else
    b.status[row.packet] = row.status;
  PtyDevice device(b);
  std::vector<std::string> argv{kCli, "--port", device.Port(), "--json"};
  if (!row.image.empty()) {
    const std::string path = TestPath(std::string("answer-") + row.name + ".hex");
    std::ofstream(path, std::ios::binary) << row.image;
    argv.insert(argv.end(), {"--image", path});
  }
  Child cli = Child::Start(argv);
  ASSERT_TRUE(cli.Wait(20000)) << cli.errText;
  SCOPED_TRACE("stdout:\n" + cli.outText + "\nstderr:\n" + cli.errText);
  EXPECT_EQ(cli.status, 6);
  // The box, then the cause, then what the device holds: one line each.
  EXPECT_NE(
      cli.errText.find("Writing error !\n" + kName + row.cause + "\n" + kName + row.partly + "\n"),
      std::string::npos);
  const auto events = Events(cli.outText);
  const Json* result = Result(events);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->value("detail", ""), row.cause);
  const auto notes = Texts(events, "note");
  EXPECT_NE(std::find(notes.begin(), notes.end(), row.partly), notes.end());
}

INSTANTIATE_TEST_SUITE_P(Codes, AnswerCodeTest, ::testing::ValuesIn(kCodeRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltra::testing
