// SPDX-License-Identifier: MIT
// The command line's own pieces: the option table, the image digest and the
// JSON it writes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "cli/events.h"
#include "cli/json.h"
#include "cli/options.h"
#include "hex/intel_hex.h"
#include "job/numbers.h"
#include "job/recording.h"
#include "job/sha256.h"
#include "tests/support/test_dir.h"
#include "tests/support/text_files.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace veltra::testing {
namespace {

using cli::Options;

std::vector<std::string> Given(const std::vector<PortName>& names) {
  std::vector<std::string> given;
  for (const PortName& n : names) given.push_back(n.given);
  return given;
}

TEST(CliSha256, KnownDigests) {
  // Lengths around the padding edge: the tail fits one block up to 55 bytes.
  const struct {
    std::string data;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(job::Sha256Hex(c.data), c.digest);
  }
}

TEST(CliJson, TextsSurviveExactly) {
  // The window's texts hold LF CR and blanks before "!"; other bytes the
  // device or a driver may send end up in texts too, and a byte that is no
  // UTF-8 must not make the line unreadable.
  const struct {
    std::string text, read;
  } cases[] = {
      {"Hex file error !\n\rLine number 7 is too short !",
       "Hex file error !\n\rLine number 7 is too short !"},
      {"quote \" backslash \\ tab \t", "quote \" backslash \\ tab \t"},
      {std::string("nul \x01 del \x7f", 12), std::string("nul \x01 del \x7f", 12)},
      {"Caf\xc3\xa9 \xff end \xc3", "Caf\xc3\xa9 \xef\xbf\xbd end \xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    const cli::Json o = {{"text", c.text}, {"n", 3}, {"x", 0.25}, {"ok", true}};
    const std::string line = cli::JsonText(o);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    EXPECT_EQ(parsed.value("text", ""), c.read);
    EXPECT_EQ(parsed.value("n", 0), 3);
    EXPECT_EQ(parsed.value("x", 0.0), 0.25);
    EXPECT_TRUE(parsed.value("ok", false));
  }
}

TEST(CliOptions, EveryValueCanBeJoinedWithEquals) {
  // A value that each option takes; an option added to the table without
  // one here fails the test, so that none is left out.
  // With the options each one needs beside it.
  const std::map<std::string, std::pair<std::string, std::vector<std::string>>> samples{
      {"--port", {"B", {}}},
      {"--wait-port", {"5", {}}},
      {"--image", {"f.hex", {}}},
      {"--baud", {"2400", {}}},
      {"--packet-bytes", {"32", {}}},
      {"--wait-timeout", {"3", {}}},
      {"--count", {"2", {}}},
      {"--rearm-gap", {"1", {}}},
      {"--return-wait", {"5", {}}},
      {"--serial", {"5", {"--serial-at", "0x2100"}}},
      {"--serial-step", {"5", {"--serial", "1", "--serial-at", "0x2100"}}},
      {"--serial-at", {"0x2100", {"--serial", "1"}}},
      {"--serial-format", {"be16", {"--serial", "1", "--serial-at", "0x2100"}}},
      {"--serial-file", {"f", {"--serial-at", "0x2100"}}},
      {"--serial-list", {"l", {"--serial-at", "0x2100"}}},
      {"--trace", {"t", {}}},
      {"--report", {"r", {}}},
      {"--test-root", {"d", {}}},
      {"--check-port", {"C", {}}},
      {"--check-image", {"f.hex", {}}},
  };
  for (const cli::OptionEntry& entry : cli::OptionTable()) {
    if (!entry.metavar) continue;
    SCOPED_TRACE(entry.name);
    const auto sample = samples.find(entry.name);
    ASSERT_NE(sample, samples.end()) << "no sample value";
    const auto& [value, needs] = sample->second;
    std::vector<std::string> base;
    if (sample->first != "--check-port" && sample->first != "--check-image")
      base = {"--port", "A", "--loop"};
    base.insert(base.end(), needs.begin(), needs.end());
    std::vector<std::string> apart = base, joined = base;
    apart.insert(apart.end(), {entry.name, value});
    joined.push_back(std::string(entry.name) + "=" + value);
    Options a, j;
    std::string error;
    ASSERT_TRUE(cli::ParseOptions(apart, a, error)) << error;
    ASSERT_TRUE(cli::ParseOptions(joined, j, error)) << error;
    EXPECT_TRUE(a == j);
  }
}

TEST(CliOptions, ValuesAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string errorHas;
  };
  const std::vector<Case> cases{
      {{"--port",  "A", "--port",      "B",   "--baud",         "56000", "--loop",
        "--count", "3", "--rearm-gap", "0.5", "--wait-timeout", "10",    "--json",
        "--trace", "t", "--report",    "r",   "--wait-port",    "0.6",   "--no-eeprom"},
       true,
       ""},
      {{"--port=A", "--baud=2400"}, true, ""},
      {{"--port", "A", "--baud", "115200"}, true, ""},
      {{"--port", "A", "--baud", "57600"}, false, "--baud"},
      {{"--port", "A", "--baud", "19200x"}, false, "--baud"},
      {{"--port", "A", "--packet-bytes", "32"}, true, ""},
      {{"--port", "A", "--packet-bytes", "16"}, false, "is not 32"},
      {{"--port", "A", "--packet-bytes", "032"}, false, "is not 32"},
      {{"--port", "A", "--port", "A"}, false, "twice"},
      {{"--port", "A", "--count", "3"}, false, "--count needs --loop"},
      {{"--port", "A", "--loop", "--count", "0"}, false, "--count"},
      {{"--port", "A", "--loop", "--count", "2.5"}, false, "--count"},
      {{"--port", "A", "--wait-timeout", "-1"}, false, "--wait-timeout"},
      {{"--port", "A", "--wait-timeout", "soon"}, false, "--wait-timeout"},
      {{"--port", "A", "--rearm-gap", "0"}, false, "--rearm-gap"},
      {{"--port", "A", "--loop=yes"}, false, "takes no value"},
      {{"--port", "A", "--wait-port", "86400"}, true, ""},
      {{"--port", "A", "--wait-port", "0"}, false, "--wait-port"},
      {{"--port", "A", "--wait-port", "-1"}, false, "--wait-port"},
      {{"--port", "A", "--wait-port", "86401"}, false, "--wait-port"},
      {{"--port", "A", "--wait-port", "soon"}, false, "--wait-port"},
      {{"--port", "A", "--wait-port", "5s"}, false, "--wait-port"},
      {{"--port", "A", "--wait-port", ""}, false, "--wait-port"},
      {{"--port", "A", "--wait-port", "nan"}, false, "--wait-port"},
      {{"--port", "A", "--wait-port", "inf"}, false, "--wait-port"},
      {{"--port", "A", "--no-eeprom=yes"}, false, "takes no value"},
      {{"--baud", "9600"}, false, "--port NAME is required"},
      {{"--port", "A", "--serial", "0x10", "--serial-at", "0x2100", "--serial-format", "dec8",
        "--serial-step", "5"},
       true,
       ""},
      {{"--port", "A", "--serial", "1"}, false, "--serial-at WORD is needed"},
      {{"--port", "A", "--serial", "12ab", "--serial-at", "0"}, false, "--serial"},
      {{"--port", "A", "--serial", "1", "--serial-at", "0x2100", "--no-eeprom"},
       false,
       "which --no-eeprom leaves out"},
      // Configuration words, and a number running over the EEPROM's end.
      {{"--port", "A", "--serial", "1", "--serial-at", "0x2000"}, false, "not all in"},
      {{"--port", "A", "--serial", "1", "--serial-at", "0x21FE", "--serial-format", "le32"},
       false,
       "not all in"},
      {{"--port", "A", "--serial", "1", "--serial-at", "0x1FFF"}, false, "not all in"},
      {{"--port", "A", "--serial", "1", "--serial-at", "0", "--serial-format", "dec19"},
       false,
       "--serial-format"},
      {{"--port", "A", "--serial-at", "0", "--serial-file", "f", "--serial-list", "l"},
       false,
       "do not go together"},
      {{"--port", "A", "--serial-at", "0"}, false, "needs --serial START"},
      {{"--port", "A", "--serial-step", "0", "--serial", "1", "--serial-at", "0"},
       false,
       "--serial-step"},
      // A number that cannot be laid out, first or, the devices counted, last.
      {{"--port", "A", "--serial", "70000", "--serial-at", "0"}, false, "does not fit in 2 bytes"},
      {{"--port", "A", "--serial", "1000", "--serial-at", "0", "--serial-format", "dec3"},
       false,
       "more than 3 digits"},
      {{"--port", "A", "--port", "B", "--serial", "65535", "--serial-at", "0"},
       false,
       "--serial 65535: the last of 2 devices: serial number 65536"},
      {{"--port", "A", "--loop", "--count", "3", "--serial", "65532", "--serial-step", "2",
        "--serial-at", "0"},
       false,
       "the last of 3 devices"},
      {{"--port", "A", "--loop", "--count", "2", "--serial", "65534", "--serial-at", "0"},
       true,
       ""},
      // The short forms of other flashers, apart or joined as getopt takes them.
      {{"-p", "A", "-b", "4800"}, true, ""},
      {{"-pA", "-b4800"}, true, ""},
      {{"-x"}, false, "unknown option -x"},
      // A near miss names the option meant; a far one does not guess.
      {{"--prot", "A"}, false, "unknown option --prot; did you mean --port?"},
      {{"--jsno", "-p", "A"}, false, "did you mean --json?"},
      {{"--port=A", "--wait-timout=3"},
       false,
       "unknown option --wait-timout; did you mean --wait-timeout?"},
      {{"--frobnicate"}, false, "unknown option --frobnicate"},
      // Ports without --port, and "--" before one that looks like an option.
      {{"A", "B", "--baud", "9600"}, true, ""},
      {{"--", "-odd"}, true, ""},
      {{"A", "--list-ports"}, false, "--list-ports and --port"},
      // What --list-ports and --check-port would drop without a word.
      {{"--list-ports", "--baud", "9600"}, false, "--baud does nothing with --list-ports"},
      {{"--list-ports", "--json"}, true, ""},
      {{"--check-port", "A", "--image", "x.hex"}, false, "--image does nothing with --check-port"},
      {{"--check-port", "A", "--no-eeprom"}, false, "--no-eeprom does nothing with --check-port"},
      {{"--check-port", "A", "--json", "--baud", "9600", "--wait-port", "1"}, true, ""},
      {{"--check-image", "x.hex"}, true, ""},
      {{"--check-image", "x.hex", "--json"}, false, "--json does nothing with --check-image"},
      {{"--check-image", "x.hex", "--image", "y.hex"}, false, "--image does nothing with"},
      {{"--check-image", "x.hex", "A"}, false, "--check-image and --port"},
      {{"--check-image", ""}, false, "--check-image needs a file"},
      // What a Write sends of the image depends on these: checked as it would.
      {{"--check-image", "x.hex", "--no-eeprom", "--packet-bytes", "32"}, true, ""},
      {{"--check-image", "x.hex", "--packet-bytes", "16"}, false, "'16' is not 32"},
      {{"--check-image", "x.hex", "--baud", "9600"}, false, "--baud does nothing with"},
      // A first or last number that its format cannot hold.
      {{"--port", "A", "--serial", "70000", "--serial-at", "0x2100"},
       false,
       "--serial 70000: serial number 70000 does not fit in 2 bytes"},
      {{"A", "B", "--serial", "65535", "--serial-at", "0x2100"},
       false,
       "serial number 65536 does not fit in 2 bytes"},
      {{"A", "--serial", "99", "--serial-at", "0x2100", "--serial-format", "dec2", "--loop",
        "--count", "2"},
       false,
       "serial number 100 has more than 2 digits"},
      {{"A", "--serial", "65535", "--serial-at", "0x2100", "--serial-format", "le32"}, true, ""},
      {{"A", "--serial", "70000", "--serial-at", "0x2100", "--serial-file", "f"}, true, ""},
      {{"-p"}, false, "missing value for: -p"},
      // Options that ask for different runs, or a second value for one.
      {{"--list-ports", "--port", "A"}, false, "--list-ports and --port"},
      {{"--check-port", "A", "--list-ports"}, false, "--list-ports and --check-port"},
      {{"--check-port", "A", "-p", "B"}, false, "--check-port and --port"},
      {{"--port", "A", "--rearm-gap", "1"}, false, "--rearm-gap needs --loop"},
      {{"--port", "A", "--baud", "9600", "-b", "2400"}, false, "--baud is given twice"},
      {{"--port", "A", "--image", "a.hex", "--image=b.hex"}, false, "--image is given twice"},
      {{"--check-port", "A", "--check-port", "B"}, false, "--check-port is given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options o;
    std::string error;
    EXPECT_EQ(cli::ParseOptions(c.args, o, error), c.ok) << error;
    if (!c.ok) {
      EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
    }
  }
  Options o;
  std::string error;
  ASSERT_TRUE(cli::ParseOptions(cases[0].args, o, error));
  EXPECT_EQ(Given(o.ports), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(o.baud, "56000");
  EXPECT_TRUE(o.loop);
  EXPECT_EQ(o.count, 3);
  EXPECT_DOUBLE_EQ(o.rearmGapSeconds, 0.5);
  EXPECT_DOUBLE_EQ(o.waitTimeoutSeconds, 10);
  EXPECT_TRUE(o.json);
  EXPECT_EQ(o.tracePath, "t");
  EXPECT_EQ(o.reportPath, "r");
  EXPECT_DOUBLE_EQ(o.waitPortSeconds, 0.6);
  EXPECT_FALSE(o.eeprom);
  Options bare;
  ASSERT_TRUE(cli::ParseOptions({"A", "-p", "B", "--", "-C"}, bare, error));
  EXPECT_EQ(Given(bare.ports), (std::vector<std::string>{"A", "B", "-C"}));
  Options shortForms;
  ASSERT_TRUE(cli::ParseOptions({"-pA", "-b", "4800"}, shortForms, error));
  EXPECT_EQ(Given(shortForms.ports), std::vector<std::string>{"A"});
  EXPECT_EQ(shortForms.baud, "4800");
  // Defaults, for a line without the options.
  Options d;
  ASSERT_TRUE(cli::ParseOptions({"--port", "A"}, d, error));
  EXPECT_EQ(d.baud, "19200");
  EXPECT_DOUBLE_EQ(d.rearmGapSeconds, 2.0);
  EXPECT_DOUBLE_EQ(d.waitTimeoutSeconds, 0);
  EXPECT_DOUBLE_EQ(d.waitPortSeconds, 0);
  EXPECT_TRUE(d.eeprom);
}

// --help as a program prints it.
std::string HelpText() {
  std::FILE* f = std::tmpfile();
  cli::PrintUsage(f);
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  std::fclose(f);
  return text;
}

// The first column of the README's table that follows `header` in the
// section `section`, one row a string.
std::vector<std::string> ReadmeColumn(const std::string& section, const std::string& header) {
  const std::string readme = testing::ReadText(VELTRA_README);
  const auto at = readme.find(header, readme.find(section));
  std::vector<std::string> cells;
  if (at == std::string::npos) return cells;
  std::istringstream rows(readme.substr(at));
  std::string row;
  std::getline(rows, row);  // the header
  std::getline(rows, row);  // |---|---|
  while (std::getline(rows, row) && row.rfind("| ", 0) == 0)
    cells.push_back(row.substr(2, row.find(" |", 2) - 2));
  return cells;
}

// The README and --help tell the same options and the same exit statuses.
TEST(CliHelp, TheReadmesTablesAndTheHelpAgree) {
  const std::string help = HelpText();
  // Every option --help shows, as it shows it ("-p", "--port NAME").
  std::set<std::string> fromHelp;
  for (const auto& entry : cli::OptionTable()) {
    if (!entry.help) continue;
    fromHelp.insert(std::string(entry.name) +
                    (entry.metavar ? std::string(" ") + entry.metavar : ""));
  }
  for (const std::string line : {"-p, --port", "-b, --baud", "-h, --help"})
    if (help.find("  " + line) != std::string::npos) fromHelp.insert(line.substr(0, 2));
  std::set<std::string> fromReadme;
  const std::regex code("`([^`]+)`");
  for (const std::string& cell : ReadmeColumn("### The command line", "| option | what it does |"))
    for (std::sregex_iterator it(cell.begin(), cell.end(), code), end; it != end; ++it)
      fromReadme.insert((*it)[1]);
  EXPECT_EQ(fromReadme, fromHelp);

  // The statuses: "  N    text" under "Exit status:", and "N by SIGNAL".
  std::set<int> helpStatuses;
  const std::string exits = help.substr(help.find("Exit status:\n"));
  std::istringstream lines(exits.substr(0, exits.find("\n\n")));
  const std::regex numbered("^  ([0-9]+) "), bySignal("([0-9]+) by SIG");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, numbered)) helpStatuses.insert(std::stoi(m[1]));
    for (std::sregex_iterator it(line.begin(), line.end(), bySignal), end; it != end; ++it)
      helpStatuses.insert(std::stoi((*it)[1]));
  }
  std::set<int> readmeStatuses;
  const std::regex number("[0-9]+");
  for (const std::string& cell : ReadmeColumn("Exit status, one per way", "| status | meaning |"))
    for (std::sregex_iterator it(cell.begin(), cell.end(), number), end; it != end; ++it)
      readmeStatuses.insert(std::stoi(it->str()));
  EXPECT_FALSE(readmeStatuses.empty());
  EXPECT_EQ(readmeStatuses, helpStatuses);
}

// The README's table of events, one entry an event: the fields it names
// at the top (outside any parentheses) and every name it gives at all,
// nested ones included.
struct DocumentedEvent {
  std::set<std::string> top, all;
};
std::map<std::string, DocumentedEvent> ReadmeEvents() {
  const std::string readme = testing::ReadText(VELTRA_README);
  const auto at = readme.find("| event | when | fields besides the common ones |");
  std::map<std::string, DocumentedEvent> events;
  if (at == std::string::npos) return events;
  std::istringstream rows(readme.substr(at));
  std::string row;
  std::getline(rows, row);  // the header
  std::getline(rows, row);  // |---|---|---|
  const std::regex code("`([^`]+)`");
  const auto names = [&](const std::string& text) {
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), code), end; it != end; ++it)
      found.insert((*it)[1]);
    return found;
  };
  while (std::getline(rows, row) && row.rfind("| ", 0) == 0) {
    const auto second = row.find(" | ", 2);
    const auto third = row.find(" | ", second + 3);
    const std::string event = row.substr(3, second - 4);
    const std::string fields = row.substr(third + 3, row.rfind(" |") - third - 3);
    std::string outside;
    int depth = 0;
    for (char c : fields) {
      depth += c == '(' ? 1 : c == ')' ? -1 : 0;
      if (depth == 0 && c != ')') outside += c;
    }
    events[event] = {names(outside), names(fields)};
  }
  return events;
}

// Every key of `o` below the top, at any depth.
void NestedKeys(const nlohmann::json& o, std::set<std::string>& keys) {
  for (const auto& [key, value] : o.items()) {
    if (value.is_object()) {
      for (const auto& [k, v] : value.items()) keys.insert(k);
      NestedKeys(value, keys);
    } else if (value.is_array()) {
      for (const auto& item : value) {
        if (!item.is_object()) continue;
        for (const auto& [k, v] : item.items()) keys.insert(k);
        NestedKeys(item, keys);
      }
    }
  }
}

// What a program reads is what the README promises: each event, with every
// field it can carry set, has the fields its row lists, no more and no fewer;
// the fields inside them are ones the row names. The run's numbers are
// numbers, and a report line names the version and the speed it was made
// with.
TEST(CliJson, TheEventsCarryTheFieldsTheReadmeLists) {
  const Clock::time_point start = Clock::now();
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  cli::JsonLines out(f);
  const job::ImageInfo image{"built-in", "8e55", 1026};
  cli::RunInfo info;
  info.image = image;
  info.ports = {"/dev/ttyUSB0"};
  info.baud = 9600;
  out.Write(cli::StartEvent(info, start));
  // A view's events, with each optional field there.
  job::WriteEnd end;
  end.port = end.given = "/dev/ttyUSB0";
  end.result.outcome = WriteOutcome::WrongAnswer;
  end.result.line = 5;
  end.result.atEndCommand = true;
  end.result.betweenAnswers = true;
  end.result.neverQuiet = true;
  end.result.answer = {0xE7, 0x00};
  end.result.packets = 3;
  end.exitStatus = 6;
  end.detail = "wrong answer E7 00 at line 5";
  end.sentSha256 = "ab";
  end.serial = "4660";
  end.serialNumber = 4660;
  end.serialBytes = "34 12";
  end.answers.count = 3;
  end.failed = 1;
  {
    cli::JsonView view(out, "/dev/ttyUSB0", image, 9600, start);
    view.Status("Reset");
    view.Box("Writing error !");
    view.Progress({42, 9009, 1480.2, 8.4});
    view.Note("the device refused a 32-byte packet");
    view.Finish(end);
  }
  out.Write(cli::FileNoteEvent("cannot write the report file r", "r", start));
  job::PortRun run;
  run.port = "/dev/ttyUSB0";
  run.writes = {end};
  run.exitStatus = 6;
  run.failed = 1;
  out.Write(cli::SummaryEvent(6, true, {run}, {"ttyUSB0"}, start));
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);

  const std::map<std::string, DocumentedEvent> documented = ReadmeEvents();
  ASSERT_FALSE(documented.empty()) << "no table of events in the README";
  const std::set<std::string> common{"schema", "event", "time", "t", "port", "port_given"};
  std::map<std::string, std::set<std::string>> top, nested;
  std::map<std::string, nlohmann::json> last;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(e.is_discarded()) << line;
    const std::string event = e.value("event", "");
    for (const auto& [key, value] : e.items())
      if (!common.count(key)) top[event].insert(key);
    NestedKeys(e, nested[event]);
    last[event] = e;
  }
  std::set<std::string> kinds;
  for (const auto& [event, fields] : top) kinds.insert(event);
  EXPECT_EQ(kinds, (std::set<std::string>{"start", "status", "box", "progress", "note", "exchanges",
                                          "result", "summary"}));
  for (const auto& [event, fields] : top) {
    SCOPED_TRACE(event);
    const auto row = documented.find(event);
    ASSERT_NE(row, documented.end()) << "no row in the README";
    std::set<std::string> listed;
    for (const std::string& name : row->second.top)
      if (!common.count(name)) listed.insert(name);
    EXPECT_EQ(fields, listed);
    for (const std::string& key : nested[event])
      EXPECT_TRUE(row->second.all.count(key)) << key << " is not named in the README's row";
  }
  EXPECT_EQ(last["start"]["baud"], 9600);
  EXPECT_EQ(last["result"]["baud"], 9600);
  EXPECT_TRUE(last["result"]["version"].is_string());
  EXPECT_EQ(last["result"]["version"], last["start"]["version"]);
  EXPECT_EQ(last["summary"]["records_saved"], true);
  std::fclose(f);
}

// --help fits a terminal of 80 columns.
TEST(CliHelp, FitsEightyColumns) {
  std::istringstream lines(HelpText());
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

// Answers every packet with the acknowledgement after `delay`, as an adapter
// that holds received bytes for its latency timer would. The delay passes on
// a clock of the test's own, so that a busy machine cannot stretch it.
Clock::time_point g_fakeNow{};
Clock::time_point FakeNow() { return g_fakeNow; }

class SlowPort : public SerialPort {
 public:
  explicit SlowPort(std::chrono::milliseconds delay) : delay_(delay) {}
  bool GetCommState(Dcb&) override { return true; }
  bool SetCommState(const Dcb&) override { return true; }
  bool GetCommTimeouts(CommTimeouts&) override { return true; }
  bool SetCommTimeouts(const CommTimeouts&) override { return true; }
  bool PurgeComm(std::uint32_t) override { return true; }
  bool EscapeCommFunction(EscapeCode) override { return true; }
  bool WriteFile(const std::uint8_t*, std::uint32_t n, std::uint32_t& w) override {
    w = n;
    return true;
  }
  bool ReadFile(std::uint8_t* b, std::uint32_t n, std::uint32_t& got) override {
    g_fakeNow += delay_ + std::chrono::microseconds(300);  // and a little of the host's own
    b[0] = 0xE7;
    if (n > 1) b[1] = 0xE4;
    got = n;
    return true;
  }

 private:
  std::chrono::milliseconds delay_;
};

TEST(CliAnswerTimes, AnswersHeldForTheLatencyTimerAreNoticed) {
  // 21-byte packets and 2-byte answers need about 4 ms at 56000 baud. An
  // answer 16 ms after every packet is one fixed delay, even if a tick's
  // length: a device that takes that long, as is one 27 ms late.
  const struct {
    int ms;
    LateAnswers late;
  } cases[] = {
      {0, LateAnswers::kNo},
      {16, LateAnswers::kSlowDevice},
      {27, LateAnswers::kSlowDevice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    ExchangeRecorder recorder("P", 56000, nullptr);
    recorder.SetClock(FakeNow);
    RecordingPort port(std::make_unique<SlowPort>(std::chrono::milliseconds(c.ms)), recorder);
    const std::uint8_t packet[21] = {0xE3};
    std::uint8_t answer[2];
    for (int i = 0; i < 20; ++i) {
      std::uint32_t n = 0;
      port.WriteFile(packet, sizeof packet, n);
      port.ReadFile(answer, 2, n);
    }
    const AnswerTimes a = recorder.Figures();
    EXPECT_EQ(a.count, 20u);
    EXPECT_EQ(a.late, c.late);
    EXPECT_EQ(a.heldByAdapter, c.late == LateAnswers::kAdapterTimer);
    if (c.ms > 0) {
      EXPECT_GE(a.medianMicros, c.ms * 1000)
          << "median answer " << a.medianMicros << " us, each one delayed " << c.ms << " ms";
    }
    EXPECT_GE(a.p99Micros, a.medianMicros);
    EXPECT_EQ(recorder.BytesSent(), 20u * 21);
  }
}

TEST(CliSerial, NumbersAreLaidOutAsAskedOrRefused) {
  struct Case {
    const char* format;
    std::uint64_t value;
    std::vector<std::uint8_t> bytes;  // empty: refused
  };
  const std::vector<Case> cases{
      {"le16", 0x1234, {0x34, 0x12}},
      {"be16", 0x1234, {0x12, 0x34}},
      {"le32", 0x01020304, {0x04, 0x03, 0x02, 0x01}},
      {"be32", 0x01020304, {0x01, 0x02, 0x03, 0x04}},
      {"dec6", 42, {'0', '0', '0', '0', '4', '2'}},
      {"le16", 0x10000, {}},
      {"dec3", 1000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.value));
    job::SerialFormat f;
    std::string error;
    ASSERT_TRUE(job::ParseSerialFormat(c.format, f, error)) << error;
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(job::EncodeSerial(c.value, f, bytes, error), !c.bytes.empty()) << error;
    if (!c.bytes.empty()) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
  EXPECT_EQ(job::SerialWords({0x12, 0xAB}, 0x2100), (std::vector<std::uint16_t>{0x0012, 0x00AB}));
  EXPECT_EQ(job::SerialWords({0x12, 0xAB}, 0x0040), (std::vector<std::uint16_t>{0x3412, 0x34AB}));
}

// The image's words, by word address, as the records of `lines` hold them.
std::map<unsigned, unsigned> ImageWords(const TStringList& lines) {
  std::map<unsigned, unsigned> words;
  for (const std::string& line : lines) {
    const hex::ReadResult read = hex::ReadRecords(line);
    EXPECT_FALSE(read.fault) << line;
    for (const hex::Record& r : read.records) {
      if (r.type != hex::kData) continue;
      for (std::size_t i = 0; i + 1 < r.data.size(); i += 2) {
        const bool fresh =
            words.emplace(r.address / 2u + i / 2, r.data[i] | r.data[i + 1] << 8).second;
        EXPECT_TRUE(fresh) << "word " << r.address / 2u + i / 2 << " twice";
      }
    }
  }
  return words;
}

// A result keeps the number as it was given and, where the format lays out a
// number, gives it as a JSON number too; a failed Write names its cause.
TEST(CliJson, AResultCarriesTheSerialAsGivenAndAsANumber) {
  const struct {
    const char* given;
    std::optional<std::uint64_t> number;
  } cases[] = {{"4660", 4660}, {"0x1234", 4660}, {"12 34 AB", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    job::WriteEnd end;
    end.port = "/dev/ttyUSB0";
    end.result.outcome = WriteOutcome::OpenFailed;
    end.detail = "/dev/ttyUSB0: no such port";
    end.serial = c.given;
    end.serialNumber = c.number;
    end.serialBytes = "34 12";
    const cli::Json o = cli::ResultObject(end, job::ImageInfo{"built-in", "00", 4}, 19200,
                                          Clock::now());
    EXPECT_EQ(o.at("serial").at("value"), c.given);
    EXPECT_EQ(o.at("serial").at("bytes"), "34 12");
    if (c.number) {
      ASSERT_TRUE(o.at("serial").at("number").is_number_unsigned());
      EXPECT_EQ(o.at("serial").at("number").get<std::uint64_t>(), *c.number);
    } else {
      EXPECT_FALSE(o.at("serial").contains("number"));
    }
    EXPECT_EQ(o.at("outcome"), "open-failed");
    EXPECT_EQ(o.at("detail"), "/dev/ttyUSB0: no such port");
  }
}

TEST(CliSerial, TheNumberReplacesTheImagesWordsOrIsAddedBeforeTheEnd) {
  // Words 0-3 (1111 2222 3333 0444), EEPROM word 0x2100 (00AA), the end.
  const TStringList image{":020000040000FA", ":080000001111222233334404E4", ":02420000AA0012",
                          ":00000001FF"};
  struct Case {
    const char* name;
    std::uint16_t at;
    std::vector<std::uint16_t> words;
  };
  const std::vector<Case> cases{
      {"inside a record", 1, {0x3401, 0x3402}},
      {"over a record's start", 3, {0x3401, 0x3402}},
      {"where the image has nothing", 0x100, {0x3401}},
      {"over an EEPROM word", 0x2100, {0x0001, 0x0002}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStringList out;
    std::string error;
    ASSERT_TRUE(job::PlaceWords(image, c.at, c.words, out, error)) << error;
    std::map<unsigned, unsigned> want = ImageWords(image);
    for (std::size_t i = 0; i < c.words.size(); ++i) want[c.at + i] = c.words[i];
    EXPECT_EQ(ImageWords(out), want);
    // The walk stops at the end record: everything must come before it.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), ":00000001FF");
    EXPECT_EQ(out.front(), ":020000040000FA");
  }
  TStringList out;
  std::string error;
  EXPECT_FALSE(job::PlaceWords({":020000001111DC"}, 0, {0x3401}, out, error));
  EXPECT_NE(error.find("end record"), std::string::npos) << error;
}

// Late answers are put on an adapter's timer only with evidence for it.
TEST(CliAnswerTimes, LateAnswersAreBlamedOnATimerOnlyWithEvidence) {
  // 20 answers at 19200 baud: packets of 21 bytes (10.9 ms on the line) and
  // of 9 bytes (4.7 ms), their answer 2 bytes more, in turn.
  const auto packet = [](int i) { return (i % 2 ? 9 : 21) * 10e6 / 19200; };
  std::vector<double> packets, need;
  for (int i = 0; i < 20; ++i) {
    packets.push_back(packet(i));
    need.push_back(packet(i) + 2 * 10e6 / 19200);
  }
  // A pseudo-random wobble of up to `jitter` ms, the busy host's (only ever
  // later).
  const auto wobble = [](int i, double jitter) { return jitter * 1000 * ((i * 7) % 10) / 10.0; };
  // Answers `delay` ms after the packet's last byte.
  const auto fixed = [&](double delay, double jitter) {
    std::vector<double> v;
    for (int i = 0; i < 20; ++i) v.push_back(packet(i) + delay * 1000 + wobble(i, jitter));
    return v;
  };
  // Answers on the next tick after the answer's last byte, the ticks
  // counted from the send (the send follows the previous answer, which came
  // on a tick); `deviceMs` of the device's own first.
  const auto ticking = [&](double tickMs, double deviceMs, double jitter) {
    std::vector<double> v;
    for (int i = 0; i < 20; ++i) {
      const double ready = need[static_cast<std::size_t>(i)] + deviceMs * 1000;
      v.push_back(std::ceil(ready / (tickMs * 1000)) * tickMs * 1000 + wobble(i, jitter));
    }
    return v;
  };
  const struct {
    const char* what;
    std::vector<double> micros;
    std::optional<int> timerMs;
    bool network;
    LateAnswers want;
  } cases[] = {
      {"on time", fixed(1, 2), std::nullopt, false, LateAnswers::kNo},
      {"on time behind a 16 ms timer (the event character works)", fixed(1, 2), 16, false,
       LateAnswers::kNo},
      {"late behind a known 16 ms timer", fixed(16, 6), 16, false, LateAnswers::kAdapterTimer},
      {"late behind a 1 ms timer", fixed(15, 1), 1, false, LateAnswers::kSlowDevice},
      {"on a 16 ms timer's ticks, no timer known", ticking(16, 8, 0), std::nullopt, false,
       LateAnswers::kAdapterTimer},
      {"on the ticks with a millisecond of jitter", ticking(16, 8, 1), std::nullopt, false,
       LateAnswers::kAdapterTimer},
      {"a device 15 ms after every packet (one delay, a tick's length)", fixed(15, 0), std::nullopt,
       false, LateAnswers::kSlowDevice},
      {"the same with jitter", fixed(15, 1.5), std::nullopt, false, LateAnswers::kSlowDevice},
      {"exactly one tick after every packet", fixed(16, 0), std::nullopt, false,
       LateAnswers::kSlowDevice},
      {"a steady 12 ms of flash writing", fixed(12, 0.5), std::nullopt, false,
       LateAnswers::kSlowDevice},
      {"late and spread out", fixed(10, 30), std::nullopt, false, LateAnswers::kSlowDevice},
      {"on the ticks, but over the network", ticking(16, 8, 0), std::nullopt, true,
       LateAnswers::kSlowDevice},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JudgeLateAnswers(c.micros, need, packets, c.timerMs, c.network), c.want) << c.what;

  // A busy host sends every third packet 4 ms late after the tick that
  // brought the answer before: counted from the send those answers come
  // early, off the ticks; the time from one answer to the next stays on them.
  std::vector<double> fromSend, gaps;
  for (int i = 0; i < 20; ++i) {
    const double hostLate = i % 3 ? 200 : 4000;
    const double ready = hostLate + need[static_cast<std::size_t>(i)] + 8000;
    const double gap = std::ceil(ready / 16000) * 16000 + wobble(i, 1);
    fromSend.push_back(gap - hostLate);
    gaps.push_back(i == 0 ? -1 : gap);
  }
  EXPECT_EQ(JudgeLateAnswers(fromSend, need, packets, std::nullopt), LateAnswers::kSlowDevice)
      << "without the gaps, as the rule judged before";
  EXPECT_EQ(JudgeLateAnswers(fromSend, need, packets, std::nullopt, false, gaps),
            LateAnswers::kAdapterTimer);
  // A device that takes 15 ms, the host as busy: the gaps are off the ticks too.
  std::vector<double> slow = fixed(15, 1.5), slowGaps;
  for (int i = 0; i < 20; ++i)
    slowGaps.push_back(i == 0 ? -1 : slow[static_cast<std::size_t>(i)] + (i % 3 ? 200 : 4000));
  EXPECT_EQ(JudgeLateAnswers(slow, need, packets, std::nullopt, false, slowGaps),
            LateAnswers::kSlowDevice);

  // Late only now and then: nothing to say.
  std::vector<double> some = fixed(1, 1);
  for (int i = 0; i < 10; ++i) some[static_cast<std::size_t>(i)] += 30'000;
  EXPECT_EQ(JudgeLateAnswers(some, need, packets, std::nullopt), LateAnswers::kNo);
  EXPECT_EQ(JudgeLateAnswers({}, {}, {}, 16), LateAnswers::kNo);
}

// Answers each read with the next of `reads`, one byte each.
class ScriptedPort : public SerialPort {
 public:
  explicit ScriptedPort(std::vector<std::uint8_t> reads) : reads_(std::move(reads)) {}
  bool GetCommState(Dcb&) override { return true; }
  bool SetCommState(const Dcb&) override { return true; }
  bool GetCommTimeouts(CommTimeouts&) override { return true; }
  bool SetCommTimeouts(const CommTimeouts&) override { return true; }
  bool PurgeComm(std::uint32_t) override { return true; }
  bool EscapeCommFunction(EscapeCode) override { return true; }
  bool WriteFile(const std::uint8_t*, std::uint32_t n, std::uint32_t& w) override {
    w = n;
    return true;
  }
  bool ReadFile(std::uint8_t* b, std::uint32_t, std::uint32_t& got) override {
    got = at_ < reads_.size() ? 1 : 0;
    if (got) b[0] = reads_[at_++];
    return true;
  }

 private:
  std::vector<std::uint8_t> reads_;
  std::size_t at_ = 0;
};

TEST(CliTrace, AHelloAnswerInTheRestOfThePassIsJudgedAsTheHellos) {
  // The hello wait after a wrong byte: the pass is listened out with shorter
  // timeouts and no new hello. What comes then answers that hello.
  const struct {
    std::uint8_t later;
    const char* verdict;
  } cases[] = {{0xEB, "ack"}, {0xE1, "wrong"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict);
    const std::string path = TestPath("hello.trace");
    std::string text;
    {
      auto trace = TraceFile::Open(path, Clock::now());
      ASSERT_TRUE(trace);
      ExchangeRecorder recorder("P", 19200, trace.get());
      RecordingPort port(std::make_unique<ScriptedPort>(std::vector<std::uint8_t>{0xE0, c.later}),
                         recorder);
      const std::uint8_t hello = 0xEA;
      std::uint8_t reply = 0;
      std::uint32_t n = 0;
      port.WriteFile(&hello, 1, n);
      port.ReadFile(&reply, 1, n);
      port.SetCommTimeouts(CommTimeouts{0, 1, 60, 20, 1000});
      port.ReadFile(&reply, 1, n);
      recorder.Flush();
    }
    std::ifstream in(path);
    std::vector<std::string> exchanges;
    for (std::string line; std::getline(in, line);)
      if (line.find("out ") != std::string::npos) exchanges.push_back(line);
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_NE(exchanges[0].find("out EA  in E0"), std::string::npos) << exchanges[0];
    EXPECT_EQ(exchanges[0].substr(exchanges[0].size() - 7), "  wrong") << exchanges[0];
    const std::string later = exchanges[1];
    EXPECT_EQ(later.substr(later.find("  in ") + 5, 2), c.later == 0xEB ? "EB" : "E1") << later;
    EXPECT_EQ(later.substr(later.rfind("  ") + 2), c.verdict) << later;
  }
}

#ifndef _WIN32
// A disk that fills in the middle of a record leaves a fragment without its
// line end. The next record, of this run or the next, must start a line of
// its own, or no JSON Lines reader can read either.
TEST(CliReport, ARecordCutShortGetsItsLineEndBeforeTheNext) {
  const std::string report = TestPath("report.jsonl");
  cli::JsonLines::Append(report)->Write(cli::Json{{"schema", 1}, {"event", "sending"}});
  const std::uintmax_t whole = std::filesystem::file_size(report);
  // The file may grow 20 bytes more: the system takes that much of the
  // next record, as a full disk does.
  const pid_t cut = fork();
  if (cut == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(whole + 20), static_cast<rlim_t>(whole + 20)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    const auto out = cli::JsonLines::Append(report);
    std::string why;
    out->OnFailure([&](const std::string& w) { why = w; });
    out->Write(cli::Json{{"schema", 1}, {"event", "result"}, {"detail", std::string(80, 'x')}});
    _exit(out->Failed() && why == "write cut short (disk full?)" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(cut, &status, 0), cut);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  const std::string fragment = ReadText(report).substr(whole);
  ASSERT_EQ(fragment.size(), 20u) << fragment;

  {
    const auto next = cli::JsonLines::Append(report);
    next->Write(cli::Json{{"schema", 1}, {"event", "sending"}, {"serial", "301"}});
    next->Write(cli::Json{{"schema", 1}, {"event", "result"}, {"serial", "301"}});
  }
  const std::string text = ReadText(report);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[1], fragment);
  for (std::size_t i : {0u, 2u, 3u})
    EXPECT_TRUE(cli::Json::accept(lines[i])) << "line " << i + 1 << ": " << lines[i];
  EXPECT_EQ(cli::Json::parse(lines[2])["serial"], "301");
}
#endif

}  // namespace
}  // namespace veltra::testing
