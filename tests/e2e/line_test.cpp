// SPDX-License-Identifier: MIT
// The command line on a production line, against simulated bootloaders on
// pseudo-terminals: several ports at once, device after device, and the
// results and traces that other programs and people read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/bootsim.h"
#include "tests/support/cli_paths.h"
#include "tests/support/process.h"
#include "tests/support/test_dir.h"
#include "tests/support/text_files.h"

namespace veltra::testing {
namespace {

using Json = nlohmann::json;

TEST(ProductionLine, ThreePortsAtOnceOneSilentAllRunToTheirEnd) {
  std::vector<Sim> sims;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> args{"--compare", kImage, "--timeout-s", "30"};
    if (i == 1) args.insert(args.end(), {"--no-answer", "5"});
    sims.push_back(StartSim(args));
    ASSERT_FALSE(sims.back().port.empty()) << sims.back().child.errText;
  }
  Child cli = Child::Start(
      {kCli, "--port", sims[0].port, "--port", sims[1].port, "--port", sims[2].port});
  ASSERT_TRUE(cli.Wait(60000)) << cli.outText << cli.errText;
  sims[1].child.Signal(SIGTERM);
  for (Sim& s : sims) ASSERT_TRUE(s.child.Wait(10000));
  SCOPED_TRACE("stdout:\n" + cli.outText + "\nstderr:\n" + cli.errText);

  EXPECT_EQ(cli.status, 5);                                     // the silent one's: no answer
  EXPECT_EQ(sims[0].child.status, 0) << sims[0].child.errText;  // memory equals the image
  EXPECT_EQ(sims[2].child.status, 0) << sims[2].child.errText;
  EXPECT_EQ(sims[1].child.status, 3);  // no end command came
  // Not a terminal: every line says whose it is.
  for (int i : {0, 2}) EXPECT_EQ(Count(cli.outText, sims[i].port + ": " + kAllOk + "\n"), 1);
  EXPECT_EQ(Count(cli.outText, sims[1].port + ": Wrong writing !\n"), 1);
  EXPECT_EQ(Count(cli.errText, sims[1].port + ": Timeout of communication !\n"), 1);
  EXPECT_EQ(cli.outText.find(sims[1].port + ": " + kAllOk), std::string::npos);
  // The summary: one row per port in the order given, then who failed.
  const auto summary = cli.outText.find("\nSummary:\n");
  ASSERT_NE(summary, std::string::npos);
  const std::vector<std::string> rows = Lines(cli.outText.substr(summary + 10));
  ASSERT_GE(rows.size(), 5u);
  EXPECT_NE(rows[1].find(sims[0].port), std::string::npos);
  EXPECT_NE(rows[1].find("written"), std::string::npos);
  EXPECT_NE(rows[1].find("1024"), std::string::npos);
  EXPECT_NE(rows[2].find(sims[1].port), std::string::npos);
  EXPECT_NE(rows[2].find("no answer at line 6"), std::string::npos);
  EXPECT_NE(rows[3].find(sims[2].port), std::string::npos);
  EXPECT_EQ(rows[4], "2 of 3 written; failed: " + sims[1].port);
}

TEST(ProductionLine, CtrlCDuringAGangWriteCancelsAll) {
  std::vector<Sim> sims;
  for (int i = 0; i < 2; ++i) {
    sims.push_back(StartSim({"--baud", "19200", "--timeout-s", "30"}));
    ASSERT_FALSE(sims.back().port.empty());
  }
  Child cli = Child::Start({kCli, "--port", sims[0].port, "--port", sims[1].port});
  for (const Sim& s : sims)
    ASSERT_TRUE(cli.ReadUntil(s.port + ": Writing, please wait !\n", 10000)) << cli.outText;
  usleep(300000);
  cli.Signal(SIGINT);
  ASSERT_TRUE(cli.Wait(10000));
  EXPECT_EQ(cli.status, 130) << cli.outText << cli.errText;
  for (const Sim& s : sims)
    EXPECT_EQ(Count(cli.outText, s.port + ": Cancel of writing !\n"), 1) << cli.outText;
  EXPECT_EQ(cli.outText.find(kAllOk), std::string::npos);
  for (Sim& s : sims) s.Stop();
}

TEST(ProductionLine, LoopWritesEachDeviceSwitchedOnAfterTheLast) {
  // Off for 1.5 s after each restart, then the next device is on.
  Sim sim = StartSim(
      {"--compare", kImage, "--writes", "3", "--off-after-end", "1500", "--timeout-s", "30"});
  ASSERT_FALSE(sim.port.empty());
  const std::string report = TestPath("loop-report.jsonl");
  std::remove(report.c_str());
  Child cli = Child::Start({kCli, "--port", sim.port, "--loop", "--count", "3", "--rearm-gap",
                            "0.5", "--report", report});
  ASSERT_TRUE(cli.Wait(60000)) << cli.outText << cli.errText;
  ASSERT_TRUE(sim.child.Wait(10000));
  SCOPED_TRACE("stdout:\n" + cli.outText + "\nstderr:\n" + cli.errText);
  EXPECT_EQ(cli.status, 0);
  EXPECT_EQ(sim.child.status, 0) << sim.child.errText;  // three end commands, memory matches
  EXPECT_EQ(Count(cli.outText, kAllOk + "\n"), 3);
  for (int n = 1; n <= 3; ++n) {
    const std::string tally = "Device " + std::to_string(n) + ": written, ";
    const auto at = cli.outText.find(tally);
    ASSERT_NE(at, std::string::npos) << tally;
    EXPECT_NE(cli.outText.find("(passed " + std::to_string(n) + ", failed 0)\n", at),
              std::string::npos);
  }
  EXPECT_NE(cli.outText.find("3 of 3 written\n"), std::string::npos);
  // One result appended per Write.
  const std::vector<std::string> lines = Lines(ReadText(report));
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Json r = Json::parse(lines[i], nullptr, false);
    ASSERT_FALSE(r.is_discarded()) << lines[i];
    EXPECT_EQ(r.value("event", ""), "result");
    EXPECT_EQ(r.value("outcome", ""), "written");
    EXPECT_EQ(r.value("device", 0u), i + 1);
    EXPECT_EQ(r.value(Json::json_pointer("/tally/passed"), 0u), i + 1);
  }
}

TEST(ProductionLine, LoopNeverWritesADeviceThatAnswersAgainAfterItsRestart) {
  // Back in its bootloader at once after the restart, and still answering.
  Sim sim = StartSim({"--writes", "3", "--timeout-s", "30"});
  ASSERT_FALSE(sim.port.empty());
  Child cli = Child::Start(
      {kCli, "--port", sim.port, "--loop", "--count", "3", "--rearm-gap", "0.5"});
  ASSERT_TRUE(cli.ReadUntil(kAllOk + "\n", 15000)) << cli.outText << cli.errText;
  // Many gaps' worth: the device keeps answering, so it must not be taken again.
  cli.ReadUntil("\x01never", 4000);
  EXPECT_EQ(Count(cli.outText, "Reset\n"), 1) << cli.outText;
  EXPECT_NE(cli.errText.find("the device still answers"), std::string::npos) << cli.errText;
  cli.Signal(SIGINT);
  ASSERT_TRUE(cli.Wait(10000));
  EXPECT_EQ(cli.status, 130);
  EXPECT_EQ(Count(cli.outText, kAllOk), 1);
  EXPECT_NE(cli.outText.find("Device 1: written"), std::string::npos);
  sim.child.Signal(SIGTERM);
  ASSERT_TRUE(sim.child.Wait(5000));
  EXPECT_NE(sim.child.errText.find("end command: no (1 of 3)"), std::string::npos)
      << sim.child.errText;
}

std::vector<Json> Events(const std::string& out) {
  std::vector<Json> events;
  for (const std::string& line : Lines(out)) {
    const Json e = Json::parse(line, nullptr, false);
    EXPECT_FALSE(e.is_discarded()) << "not JSON: " << line;
    if (e.is_discarded()) continue;
    EXPECT_EQ(e.value("schema", 0), 2) << line;
    EXPECT_FALSE(e.value("event", "").empty()) << line;
    EXPECT_FALSE(e.value("time", "").empty()) << line;
    events.push_back(e);
  }
  return events;
}

std::vector<std::string> TextsOf(const std::vector<Json>& events, const std::string& kind) {
  std::vector<std::string> texts;
  for (const Json& e : events)
    if (e.value("event", "") == kind) texts.push_back(e.value("text", ""));
  return texts;
}

TEST(ProductionLine, JsonEventsCarryTheTextsAndOneResultPerWrite) {
  Child digest = Child::Start({"/usr/bin/sha256sum", kImage});
  ASSERT_TRUE(digest.Wait(10000));
  const std::string sha = digest.outText.substr(0, 64);
  const std::string badImage = TestPath("json-no-end-record.hex");
  std::ofstream(badImage, std::ios::binary) << ":020000040000FA\n";

  struct Case {
    const char* name;
    std::vector<std::string> simArgs;
    std::vector<std::string> statuses, boxes;
    std::string outcome;
    int exitStatus;
    std::string image;  // "": the built-in one
  };
  const std::vector<Case> cases{
      {"good",
       {},
       {"Reset", "Please! Turn device power ON", "Writing, please wait !", kAllOk},
       {},
       "written",
       0,
       ""},
      {"no_answer",
       {"--no-answer", "3"},
       {"Reset", "Please! Turn device power ON", "Writing, please wait !", "Wrong writing !"},
       {"Timeout of communication !", "Writing error !"},
       "no-answer",
       5,
       ""},
      // Refused before a byte is sent: no SHA-256 of it, said as null.
      {"image_refused", {}, {}, {}, "image-error", 4, badImage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> simArgs{"--timeout-s", "30"};
    simArgs.insert(simArgs.end(), c.simArgs.begin(), c.simArgs.end());
    Sim sim = StartSim(simArgs);
    ASSERT_FALSE(sim.port.empty());
    std::vector<std::string> argv{kCli, "--port", sim.port, "--json"};
    if (!c.image.empty()) argv.insert(argv.end(), {"--image", c.image});
    const Json digestSaid = c.image.empty() ? Json(sha) : Json(nullptr);
    Child cli = Child::Start(argv);
    ASSERT_TRUE(cli.Wait(30000));
    sim.Stop();
    EXPECT_EQ(cli.status, c.exitStatus) << cli.errText;
    const std::vector<Json> events = Events(cli.outText);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().value("event", ""), "start");
    EXPECT_EQ(events.front().at(Json::json_pointer("/image/sha256")), digestSaid);
    EXPECT_EQ(events.front().value(Json::json_pointer("/image/name"), ""),
              c.image.empty() ? "built-in" : c.image);
    EXPECT_EQ(events.back().value("event", ""), "summary");
    EXPECT_EQ(events.back().value("exit_status", -1), c.exitStatus);
    EXPECT_EQ(TextsOf(events, "status"), c.statuses);
    EXPECT_EQ(TextsOf(events, "box"), c.boxes);
    int results = 0;
    for (const Json& e : events) {
      if (e.value("event", "") == "progress") {
        EXPECT_GE(e.value("percent", -1), 0);
        EXPECT_LE(e.value("percent", -1), 100);
      }
      if (e.value("event", "") != "result") continue;
      ++results;
      EXPECT_EQ(e.value("port", ""), sim.port);
      EXPECT_EQ(e.value("outcome", ""), c.outcome);
      EXPECT_EQ(e.value("exit_status", -1), c.exitStatus);
      EXPECT_EQ(e.at(Json::json_pointer("/image/sha256")), digestSaid);
    }
    EXPECT_EQ(results, 1);
    // People still get their texts, on standard error.
    for (const std::string& s : c.statuses)
      EXPECT_NE(cli.errText.find(s + "\n"), std::string::npos);
  }
}

// Four data records on lines 2 to 5, for Writes that are over in moments.
std::string FourRecordImage() {
  const std::string image = TestPath("four-records.hex");
  std::ofstream f(image, std::ios::binary);
  f << ":020000040000FA\n:04000000A0308A00A2\n:04000400A0308A009E\n"
       ":04000800A0308A009A\n:04000C00A0308A0096\n:00000001FF\n";
  return image;
}

// What a line controller reads of a failed Write: where it failed, what the
// device said, how far it got; the same in the event and in the report.
TEST(ProductionLine, AFailedResultSaysWhereAndWhat) {
  const std::string image = FourRecordImage();
  struct Case {
    const char* name;
    std::vector<std::string> simArgs;
    std::string outcome;
    int exitStatus;
    std::string description;
    int line;  // 0: not in the result
    bool atEnd;
    std::string answer;  // "": not in the result
    int packets;
  };
  const std::vector<Case> cases{
      {"wrong_answer",
       {"--wrong-answer", "3"},
       "wrong-answer",
       6,
       "wrong answer E7 00 at line 4",
       4,
       false,
       "E7 00",
       2},
      {"no_answer", {"--no-answer", "2"}, "no-answer", 5, "no answer at line 3", 3, false, "", 1},
      {"wrong_end_answer",
       {"--wrong-end-answer"},
       "wrong-answer",
       6,
       "wrong answer 00 at the end command",
       0,
       true,
       "00",
       4},
      // Kept running past the end command, lest its going read as a hang-up.
      {"no_end_answer",
       {"--no-end-answer", "--writes", "2"},
       "no-answer",
       5,
       "no answer at the end command",
       0,
       true,
       "",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> simArgs{"--timeout-s", "30"};
    simArgs.insert(simArgs.end(), c.simArgs.begin(), c.simArgs.end());
    Sim sim = StartSim(simArgs);
    ASSERT_FALSE(sim.port.empty());
    const std::string report = TestPath(std::string("failed-") + c.name + ".jsonl");
    std::remove(report.c_str());
    Child cli = Child::Start(
        {kCli, "--port", sim.port, "--image", image, "--json", "--report", report});
    ASSERT_TRUE(cli.Wait(30000));
    sim.Stop();
    EXPECT_EQ(cli.status, c.exitStatus) << cli.errText;
    std::vector<Json> results;
    for (const Json& e : Events(cli.outText))
      if (e.value("event", "") == "result") results.push_back(e);
    for (const std::string& line : Lines(ReadText(report))) {
      const Json r = Json::parse(line, nullptr, false);
      ASSERT_FALSE(r.is_discarded()) << line;
      results.push_back(r);
    }
    ASSERT_EQ(results.size(), 2u) << "one event, one report line";
    for (const Json& r : results) {
      SCOPED_TRACE(r.dump());
      EXPECT_EQ(r.value("outcome", ""), c.outcome);
      EXPECT_EQ(r.value("exit_status", -1), c.exitStatus);
      EXPECT_EQ(r.value("description", ""), c.description);
      EXPECT_EQ(r.contains("line"), c.line > 0);
      EXPECT_EQ(r.value("line", 0), c.line);
      EXPECT_EQ(r.contains("at_end_command"), c.atEnd);
      EXPECT_EQ(r.value("at_end_command", false), c.atEnd);
      EXPECT_EQ(r.contains("answer"), !c.answer.empty());
      EXPECT_EQ(r.value("answer", ""), c.answer);
      EXPECT_EQ(r.value("packets", -1), c.packets);
      EXPECT_EQ(r.value(Json::json_pointer("/tally/passed"), -1), 0);
      EXPECT_EQ(r.value(Json::json_pointer("/tally/failed"), -1), 1);
    }
  }
}

// A device that fails in the middle of a loop is counted as failed, the
// exit status is its own, and the loop does not take it for the next one:
// it is still there, answering.
TEST(ProductionLine, ADeviceFailingMidLoopIsTalliedAndNotWrittenAgain) {
  const std::string image = FourRecordImage();
  // The second device gives a wrong answer to its second record (packet 6).
  Sim sim = StartSim(
      {"--writes", "3", "--off-after-end", "1000", "--wrong-answer", "6", "--timeout-s", "30"});
  ASSERT_FALSE(sim.port.empty());
  const std::string report = TestPath("loop-failed.jsonl");
  std::remove(report.c_str());
  Child cli = Child::Start({kCli, "--port", sim.port, "--image", image, "--loop", "--count", "3",
                            "--rearm-gap", "0.5", "--report", report});
  ASSERT_TRUE(cli.ReadUntil("(passed 1, failed 1)\n", 20000)) << cli.outText << cli.errText;
  // Several gaps' worth: the failed device still answers, so no third Write.
  cli.ReadUntil("\x01never", 2500);
  int status = 0;
  EXPECT_EQ(waitpid(cli.pid, &status, WNOHANG), 0) << "the loop ended at the failure";
  cli.Signal(SIGINT);
  ASSERT_TRUE(cli.Wait(10000));
  SCOPED_TRACE("stdout:\n" + cli.outText + "\nstderr:\n" + cli.errText);
  EXPECT_EQ(cli.status, 6) << "the first failure's status, not the Ctrl-C's";
  EXPECT_EQ(Count(cli.outText, "Reset\n"), 2);
  EXPECT_EQ(Count(cli.outText, kAllOk + "\n"), 1);
  EXPECT_NE(cli.outText.find("Device 1: written, "), std::string::npos);
  EXPECT_NE(cli.outText.find("Device 2: wrong answer E7 00 at line 3, "), std::string::npos);
  const std::vector<std::string> lines = Lines(ReadText(report));
  ASSERT_EQ(lines.size(), 2u);
  const Json second = Json::parse(lines[1], nullptr, false);
  ASSERT_FALSE(second.is_discarded()) << lines[1];
  EXPECT_EQ(second.value("device", 0), 2);
  EXPECT_EQ(second.value("outcome", ""), "wrong-answer");
  EXPECT_EQ(second.value(Json::json_pointer("/tally/passed"), -1), 1);
  EXPECT_EQ(second.value(Json::json_pointer("/tally/failed"), -1), 1);
  sim.Stop();
}

// The next device never switched on: the wait for it times out, which ends
// the loop by itself with the wait's status; it is no device, so no failure
// is counted.
TEST(ProductionLine, APowerOnWaitTimingOutEndsTheLoop) {
  const std::string image = FourRecordImage();
  Sim sim = StartSim({"--writes", "2", "--off-after-end", "20000", "--timeout-s", "30"});
  ASSERT_FALSE(sim.port.empty());
  Child cli = Child::Start({kCli, "--port", sim.port, "--image", image, "--loop", "--count", "5",
                            "--rearm-gap", "0.5", "--wait-timeout", "1"});
  ASSERT_TRUE(cli.Wait(20000)) << "the loop went on waiting\n" << cli.outText << cli.errText;
  SCOPED_TRACE("stdout:\n" + cli.outText + "\nstderr:\n" + cli.errText);
  EXPECT_EQ(cli.status, 8);
  EXPECT_EQ(Count(cli.outText, kAllOk + "\n"), 1);
  EXPECT_NE(cli.outText.find("Device 1: written, "), std::string::npos);
  EXPECT_NE(cli.outText.find("(passed 1, failed 0)\n"), std::string::npos);
  EXPECT_EQ(cli.outText.find("failed 1"), std::string::npos);
  sim.Stop();
}

// The tally after each device and the summary at the end count the same
// devices, on the screen and in the JSON: a device that gets no number is
// a failure in both; the next device that never came is no device in
// either, and the summary says why the port stopped.
TEST(ProductionLine, TheTallyAndTheSummaryCountTheSameDevices) {
  const std::string image = FourRecordImage();
  const std::string counter = TestPath("tally-counter");
  struct Case {
    const char* name;
    std::string counter;  // "": no serial numbers
    std::vector<std::string> simArgs, cliArgs;
    int status, passed, failed;
    std::string lastLine;  // of the summary, after its counts
  };
  const std::vector<Case> cases{
      {"no number for the second device",
       "65535\n",
       {"--writes", "2", "--off-after-end", "600"},
       {"--rearm-gap", "0.3"},
       10,
       1,
       1,
       "; failed: "},
      {"no number for the first device", "70000\n", {}, {}, 10, 0, 1, "; failed: "},
      {"the next device never came",
       "",
       {"--writes", "2", "--off-after-end", "20000"},
       {"--count", "5", "--rearm-gap", "0.5", "--wait-timeout", "1"},
       8,
       1,
       0,
       "; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> simArgs{"--timeout-s", "30"};
    simArgs.insert(simArgs.end(), c.simArgs.begin(), c.simArgs.end());
    Sim sim = StartSim(simArgs);
    ASSERT_FALSE(sim.port.empty());
    std::vector<std::string> argv{kCli, "--port", sim.port, "--image", image, "--loop", "--json"};
    argv.insert(argv.end(), c.cliArgs.begin(), c.cliArgs.end());
    if (!c.counter.empty()) {
      std::ofstream(counter, std::ios::binary) << c.counter;
      argv.insert(argv.end(), {"--serial-file", counter, "--serial-at", "0x2100"});
    }
    Child cli = Child::Start(argv);
    ASSERT_TRUE(cli.Wait(20000)) << cli.errText;
    sim.Stop();
    SCOPED_TRACE("stderr:\n" + cli.errText);
    EXPECT_EQ(cli.status, c.status);
    const std::string tally = "(passed " + std::to_string(c.passed) + ", failed " +
                              std::to_string(c.failed) + ")\n\nSummary:\n";
    EXPECT_NE(cli.errText.find(tally), std::string::npos);
    const std::string counts = std::to_string(c.passed) + " of " +
                               std::to_string(c.passed + c.failed) + " written" + c.lastLine +
                               sim.port;
    ASSERT_FALSE(Lines(cli.errText).empty());
    EXPECT_EQ(Lines(cli.errText).back().rfind(counts, 0), 0u) << Lines(cli.errText).back();
    const std::vector<Json> events = Events(cli.outText);
    ASSERT_FALSE(events.empty());
    const Json& summary = events.back();
    EXPECT_EQ(summary.value(Json::json_pointer("/ports/0/passed"), -1), c.passed);
    EXPECT_EQ(summary.value(Json::json_pointer("/ports/0/failed"), -1), c.failed);
    EXPECT_EQ(summary.value("exit_status", -1), c.status);
  }
  std::remove(counter.c_str());
}

TEST(ProductionLine, TraceShowsTheExchangeThatFailed) {
  Sim sim = StartSim({"--extra-bytes", "2", "--wrong-answer", "4", "--timeout-s", "30"});
  ASSERT_FALSE(sim.port.empty());
  const std::string trace = TestPath("wrong.trace");
  Child cli = Child::Start({kCli, "--port", sim.port, "--trace", trace, "--baud", "9600"});
  ASSERT_TRUE(cli.Wait(30000));
  sim.Stop();
  EXPECT_EQ(cli.status, 6) << cli.errText;
  const std::string text = ReadText(trace);
  SCOPED_TRACE(text);
  std::vector<std::string> data;
  for (const std::string& line : Lines(text))
    if (line.find("out E3 ") != std::string::npos) data.push_back(line);
  ASSERT_EQ(data.size(), 4u);  // the walk stops at the wrong answer
  EXPECT_NE(data[0].find("in E7 E4  after"), std::string::npos);
  EXPECT_NE(data[0].find("  ack"), std::string::npos);
  // Read, not cleared: what came behind a good answer is shown after it.
  EXPECT_NE(data[1].find("ack, then read between answers: 55 AA 00"), std::string::npos);
  EXPECT_NE(data[3].find("in E7 00  after"), std::string::npos);
  EXPECT_NE(data[3].find("  wrong"), std::string::npos);
  EXPECT_NE(text.find("line settings: 9600 baud"), std::string::npos);
  EXPECT_NE(text.find("timeouts: read 0/1/100 write 20/1000"), std::string::npos);
  EXPECT_NE(text.find("modem line: DTR raised"), std::string::npos);
  EXPECT_NE(text.find("out EA  in EB"), std::string::npos);
}

// A pseudo-terminal shows no adapter timer: late answers are put on one only
// when they come on its ticks at more than one delay; a device that is slow
// by itself is called so, even when its delay is about a tick.
TEST(ProductionLine, LateAnswersAreSaidOnceAndBlamedOnlyWithEvidence) {
  // Records of 2 and of 16 words in turn: at 19200 baud their packets take
  // 4.7 and 19.3 ms, so that a timer's ticks fall at one and at two ticks.
  const std::string image = TestPath("mixed-records.hex");
  {
    std::ofstream f(image, std::ios::binary);
    f << ":020000040000FA\n";
    unsigned address = 0;
    for (int i = 0; i < 24; ++i) {
      const unsigned count = i % 2 ? 4 : 32;
      unsigned sum = count + (address >> 8) + (address & 0xFF);
      char line[96];
      int at = std::snprintf(line, sizeof line, ":%02X%04X00", count, address);
      for (unsigned k = 0; k < count; k += 2) {
        at += std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), "A030");
        sum += 0xA0 + 0x30;
      }
      std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), "%02X\n",
                    (0x100 - sum % 256) % 256);
      f << line;
      address += count;
    }
    f << ":00000001FF\n";
  }
  const struct {
    const char* what;
    std::vector<std::string> simArgs;
    int timerHints, slowHints;
  } cases[] = {
      {"no timer", {}, 0, 0},
      {"16 ms timer ticking", {"--latency-ms", "16", "--latency-ticks"}, 1, 0},
      {"16 ms timer, event character E4",
       {"--latency-ms", "16", "--latency-ticks", "--event-char", "E4"},
       0,
       0},
      // 15 ms after every packet's last byte: about one tick, but one delay.
      {"a device 15 ms slow on every packet", {"--packet-us", "15000"}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The hints are read off answer times: a busy machine that holds the
    // simulator back moves them off its ticks. A run whose hints differ is
    // said and made again, up to three times; only the last one is judged.
    for (int attempt = 1;; ++attempt) {
      std::vector<std::string> simArgs{"--baud", "19200", "--timeout-s", "30"};
      simArgs.insert(simArgs.end(), c.simArgs.begin(), c.simArgs.end());
      Sim sim = StartSim(simArgs);
      ASSERT_FALSE(sim.port.empty());
      Child cli = Child::Start({kCli, "--port", sim.port, "--image", image, "--baud", "19200"});
      ASSERT_TRUE(cli.Wait(30000));
      sim.Stop();
      const int timer = Count(cli.errText, "latency timer");
      const int slow = Count(cli.errText, "the device is slow to answer");
      if ((timer != c.timerHints || slow != c.slowHints) && attempt < 3) {
        std::printf(
            "%s, run %d: %d timer and %d slow hints where %d and %d were due (%s): "
            "again\n",
            c.what, attempt, timer, slow, c.timerHints, c.slowHints,
            cli.outText.substr(std::min(cli.outText.find("Answer times"), cli.outText.size()))
                .c_str());
        continue;
      }
      EXPECT_EQ(cli.status, 0) << cli.errText;
      EXPECT_NE(cli.outText.find("Answer times: median "), std::string::npos) << cli.outText;
      EXPECT_EQ(timer, c.timerHints) << cli.outText << cli.errText;
      EXPECT_EQ(slow, c.slowHints) << cli.outText << cli.errText;
      break;
    }
  }
}

TEST(ProductionLine, FaultsReachTheirExitStatuses) {
  // The transfer's faults and usage errors have their cases beside the
  // texts they show; these are the rest.
  const std::string badImage = TestPath("short-record.hex");
  {
    std::ofstream f(badImage, std::ios::binary);
    f << ":020000040000FA\n:04000000A0308A00A2\n\n:00000001FF\n";
  }
  struct Case {
    const char* name;
    std::vector<std::string> simArgs, cliArgs;
    int status;
  };
  const std::vector<Case> cases{
      {"wait_timed_out", {"--never-hello"}, {"--wait-timeout", "0.5"}, 8},
      {"device_gone", {"--hangup", "3"}, {}, 7},
      {"open_failed", {}, {"--port", "/nonexistent/ttyUSB7"}, 3},
      {"image_error", {}, {"--image", badImage}, 4},
      {"usage", {}, {"--baud", "300"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> simArgs{"--timeout-s", "30"};
    simArgs.insert(simArgs.end(), c.simArgs.begin(), c.simArgs.end());
    Sim sim = StartSim(simArgs);
    ASSERT_FALSE(sim.port.empty());
    std::vector<std::string> argv{kCli, "--port", sim.port};
    argv.insert(argv.end(), c.cliArgs.begin(), c.cliArgs.end());
    if (c.status == 3) argv = {kCli, "--port", "/nonexistent/ttyUSB7"};
    Child cli = Child::Start(argv);
    ASSERT_TRUE(cli.Wait(30000));
    EXPECT_EQ(cli.status, c.status) << cli.outText << cli.errText;
    EXPECT_EQ(cli.outText.find(kAllOk), std::string::npos);
    sim.Stop();
  }
}

}  // namespace
}  // namespace veltra::testing
