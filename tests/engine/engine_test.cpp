// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>

#include "engine/downloader.h"
#include "tests/support/fakes.h"

namespace veltra::testing {
namespace {

const std::string kExt = ":020000040000FA";
const std::string kEof = ":00000001FF";
// Byte address 0x0010 (word 0x0008), data 34 12.
const std::string kRec1 = ":020010003412A8";
// Byte address 0x0020 (word 0x0010), data 78 56.
const std::string kRec2 = ":0200200078563E";
const std::string kPkt1 = "write E3 00 08 02 46 12 34";
const std::string kPkt2 = "write E3 00 10 02 CE 56 78";

// The engine and everything it talks to, all writing into one event log. A
// test that runs several cases takes a fresh one for each.
struct EngineRig {
  EventLog log;
  FakeDevice device;
  FakeOpener opener{log, device};
  FakeWindow window{log};
  Downloader engine{window, opener};
};

struct EngineFixture : ::testing::Test, EngineRig {
  void Write(const TStringList& lines) { engine.Programing(lines); }
  std::vector<std::string> Packets() const { return log.Only("write E3"); }
  bool Sent(const std::string& what) const {
    for (const auto& e : log.events)
      if (e == what) return true;
    return false;
  }
};

TEST_F(EngineFixture, GoodWriteFollowsTheWholeSequence) {
  Write({kExt, kRec1, kEof});
  const std::vector<std::string> expected{
      "open COM1",
      "timeouts 50/100/1000 w 20/1000",
      "purge",
      "DTR+",
      "status Reset",
      "RTS+",
      "wait",
      "RTS-",
      "timeouts 0/1/100 w 20/1000",
      "status Please! Turn device power ON",
      "purge",
      "write EA",
      "read 1 got 1",
      "timeouts 50/100/1000 w 20/1000",
      "status Writing, please wait !",
      "purge",
      kPkt1,
      "read 2 got 2",
      // Nothing that comes back from here on is cleared unread: the quiet
      // wait, then a look at what came since, then the way out cleared.
      "timeouts 0/0/100 w 20/1000",
      "read 64 got 0",
      "timeouts 50/100/1000 w 20/1000",
      "timeouts 4294967295/0/0 w 20/1000",
      "read 256 got 0",
      "timeouts 50/100/1000 w 20/1000",
      "purge partial",
      "write ED",
      "read 1 got 1",
      "timeouts 4294967295/0/0 w 20/1000",
      "read 256 got 0",
      "timeouts 50/100/1000 w 20/1000",
      "beep",
      "status End of writing. All OK !",
      "DTR-",
      "RTS+",
      "wait",
      "RTS-",
      "DTR-",
  };
  EXPECT_EQ(log.events, expected);
  EXPECT_TRUE(window.boxes.empty());
  EXPECT_FALSE(engine.WriteActive);
  // The port stays open for the window to release.
  EXPECT_EQ(opener.openCount, 1);
  const Dcb& dcb = opener.last->lastDcb;
  EXPECT_EQ(dcb.BaudRate, 19200u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, 0);
  EXPECT_EQ(dcb.StopBits, 0);
  EXPECT_EQ(dcb.Flags, 1u);
}

TEST_F(EngineFixture, ProgressClimbsByLineAndShows100OnlyAfterTheEnd) {
  Write({kExt, kRec1, kRec2, kEof});  // four lines: 25, 50, 75, then 100
  EXPECT_EQ(window.progress, (std::vector<int>{0, 25, 50, 75, 100}));
}

TEST_F(EngineFixture, BuiltInSizedImageNeverShows100BeforeTheEnd) {
  TStringList lines{kExt};
  for (int i = 0; i < 1024; ++i) lines.push_back(kRec1);
  lines.push_back(kEof);
  Write(lines);
  ASSERT_GE(window.progress.size(), 3u);
  EXPECT_EQ(window.progress[window.progress.size() - 2], 99);
  EXPECT_EQ(window.progress.back(), 100);
  EXPECT_EQ(device.packets, 1024);
}

TEST_F(EngineFixture, HelloIsRepeatedUntilTheDeviceAnswers) {
  device.script.helloAnsweredFrom = 4;
  Write({kExt, kEof});
  EXPECT_EQ(device.hellos, 4);
  // Every try pumps, purges, sends one hello and reads one byte.
  std::vector<std::string> tries;
  for (std::size_t i = 0; i + 2 < log.events.size(); ++i)
    if (log.events[i + 1] == "write EA") tries.push_back(log.events[i] + "|" + log.events[i + 2]);
  EXPECT_EQ(tries, (std::vector<std::string>{"purge|read 1 got 0", "purge|read 1 got 0",
                                             "purge|read 1 got 0", "purge|read 1 got 1"}));
}

TEST_F(EngineFixture, WrongBytesDoNotSpeedUpTheHelloWaitNorHideTheAnswer) {
  // The clock moves only with the reads, 30 ms each, as a line babbling at
  // about 33 bytes a second would make it.
  const auto start = std::chrono::steady_clock::time_point{};
  engine.Now = [&] { return start + std::chrono::milliseconds(30 * log.Only("read").size()); };
  device.script.babble = 1000;
  device.script.helloAnsweredFrom = 0;
  window.onPump = [&](int) {
    if (engine.Now() - start >= std::chrono::seconds(1)) engine.CancelRequested = true;
  };
  Write({kExt, kRec1, kEof});
  EXPECT_EQ(window.statuses.back(), "Cancel of waiting POWER ON");
  EXPECT_GE(device.hellos, 8);
  EXPECT_LE(device.hellos, 10) << "hellos in one second of babble";

  // An answer behind the babble, in the same pass, is still the answer.
  log.events.clear();
  window.onPump = nullptr;
  device.hellos = 0;
  device.script.babble = 3;
  device.script.helloAnsweredFrom = 1;
  Write({kExt, kRec1, kEof});
  EXPECT_EQ(device.hellos, 1);
  EXPECT_EQ(window.statuses.back(), "End of writing. All OK !");
}

TEST_F(EngineFixture, APortThatFailsEndsTheWaitOnlyWhenAskedTo) {
  for (const bool giveUp : {false, true}) {
    SCOPED_TRACE(giveUp ? "give up" : "keep waiting");
    EngineRig run;
    run.opener.faults.read = false;
    run.engine.GiveUpWhenPortGone = giveUp;
    run.window.onPump = [&](int) {
      if (run.device.hellos == 3) run.engine.CancelRequested = true;
    };
    run.engine.Programing({kExt, kRec1, kEof});
    EXPECT_EQ(run.engine.PortGone, giveUp);
    // Kept waiting, the pass whose pump raised the cancel still says hello.
    EXPECT_EQ(run.device.hellos, giveUp ? 1 : 4);
    EXPECT_EQ(run.window.statuses.back(),
              giveUp ? "Please! Turn device power ON" : "Cancel of waiting POWER ON");
    EXPECT_TRUE(run.log.Only("write E3").empty());
    EXPECT_FALSE(run.engine.WriteActive);
  }
}

TEST_F(EngineFixture, WalkStopsAtEarlyEndRecordAndNeverLooksAtTheLastLine) {
  struct Case {
    const char* name;
    TStringList lines;
    std::vector<std::string> packets;
  };
  const std::vector<Case> cases{
      {"early end record", {kExt, kRec1, kEof, kRec2, "garbage", kEof}, {kPkt1}},
      {"last line is data", {kExt, kRec1, kRec2}, {kPkt1}},
      {"last line is junk", {kExt, kRec1, ""}, {kPkt1}},
      {"no line", {}, {}},
      {"one line", {kRec1}, {}},
      {"other record types",
       {kExt, ":0400000300003800C1", ":02000002100000", kRec1, kEof},
       {kPkt1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig run;
    run.engine.Programing(c.lines);
    EXPECT_EQ(run.log.Only("write E3"), c.packets);
    EXPECT_EQ(run.log.Only("write ED").size(), 1u);
    EXPECT_EQ(run.window.statuses.back(), "End of writing. All OK !");
    EXPECT_TRUE(run.window.boxes.empty());
  }
}

TEST_F(EngineFixture, AreaRuleFollowsTheEepromBoxAtTheTimeOfSending) {
  // 0x4000 and 0x41FE: configuration words, never sent. 0x4200: EEPROM data.
  const TStringList good{kExt, ":02400000FF3F82", ":0241FE00FF3FC2", ":02420000AA0012", kEof};
  // Records that could not become a packet, in areas that are passed over:
  // nothing is sent for them, so nothing about them is wrong. A configuration
  // record with 37 data bytes, one shorter than its count, and an EEPROM
  // record shorter than its count.
  const std::string longConfig = ":25400000" + std::string(74, '0') + "00";
  const std::string shortEeprom = ":10420000AA00";
  const TStringList unfit{kExt, longConfig, ":10400000", shortEeprom, kRec1, kEof};
  struct Case {
    const char* name;
    const TStringList& lines;
    bool eeprom;
    std::vector<std::string> packets;
    std::vector<std::string> boxes;
  };
  const std::string eepromShortBox =
      "Hex file error !\n\rLine number 4 is shorter than its byte count !";
  const Case cases[] = {
      {"eeprom", good, true, {"write E3 21 00 02 AA 00 AA"}, {}},
      {"no eeprom", good, false, {}, {}},
      {"unfit, no eeprom", unfit, false, {kPkt1}, {}},
      // Sent while the box is checked: then it must fit.
      {"unfit, eeprom", unfit, true, {}, {eepromShortBox, "Writing error !"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig run;
    run.window.eeprom = c.eeprom;
    run.engine.Setup.Eeprom = c.eeprom ? 0 : 1;  // the box decides, not the setting
    run.engine.Programing(c.lines);
    EXPECT_EQ(run.log.Only("write E3"), c.packets);
    EXPECT_EQ(run.window.boxes, c.boxes);
    EXPECT_EQ(run.window.statuses.back(),
              c.boxes.empty() ? "End of writing. All OK !" : "Wrong writing !");
    // A record passed over by the area rule is no packet acknowledged.
    EXPECT_EQ(run.engine.LastResult().packets, static_cast<int>(c.packets.size()));
  }
}

// Every way a Write can end, with what the user sees.
struct Outcome {
  const char* name;
  TStringList lines;
  DeviceScript script;
  std::vector<std::string> boxes;
  std::string lastStatus;
  bool endSent;
};

void PrintTo(const Outcome& c, std::ostream* os) { *os << c.name; }

class OutcomeTest : public EngineFixture, public ::testing::WithParamInterface<Outcome> {};

TEST_P(OutcomeTest, ShowsTheRightTextsAndBoxes) {
  const Outcome& o = GetParam();
  device.script = o.script;
  Write(o.lines);
  EXPECT_EQ(window.boxes, o.boxes);
  EXPECT_EQ(window.statuses.back(), o.lastStatus);
  EXPECT_EQ(Sent("write ED"), o.endSent);
  // A failed or good transfer both leave DTR down at the end.
  EXPECT_EQ(log.Only("DTR").back(), "DTR-");
  if (o.lastStatus != "End of writing. All OK !") {
    EXPECT_EQ(log.Only("beep").size(), 0u);
    EXPECT_NE(window.progress.back(), 100);
  }
}

DeviceScript With(std::set<int> DeviceScript::*field, int k) {
  DeviceScript s;
  (s.*field).insert(k);
  return s;
}

const std::string kFail = "Wrong writing !";
const std::string kWriteErr = "Writing error !";
const std::string kTimeout = "Timeout of communication !";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, OutcomeTest,
    ::testing::Values(
        Outcome{"success", {kExt, kRec1, kRec2, kEof}, {}, {}, "End of writing. All OK !", true},
        Outcome{"no_answer",
                {kExt, kRec1, kRec2, kEof},
                With(&DeviceScript::noAnswer, 2),
                {kTimeout, kWriteErr},
                kFail,
                false},
        Outcome{"late_answer",
                {kExt, kRec1, kRec2, kEof},
                With(&DeviceScript::lateAnswer, 1),
                {kTimeout, kWriteErr},
                kFail,
                false},
        Outcome{"wrong_answer",
                {kExt, kRec1, kRec2, kEof},
                With(&DeviceScript::wrongAnswer, 1),
                {kWriteErr},
                kFail,
                false},
        Outcome{"half_answer",
                {kExt, kRec1, kRec2, kEof},
                With(&DeviceScript::halfAnswer, 1),
                {kWriteErr},
                kFail,
                false},
        Outcome{"extra_bytes_are_good",
                {kExt, kRec1, kRec2, kEof},
                With(&DeviceScript::extraBytes, 1),
                {},
                "End of writing. All OK !",
                true},
        Outcome{"end_unanswered",
                {kExt, kRec1, kEof},
                DeviceScript{.answerEnd = false},
                {kTimeout, kWriteErr},
                kFail,
                true},
        Outcome{"end_wrong",
                {kExt, kRec1, kEof},
                DeviceScript{.endAnswer = 0xE7},
                {kWriteErr},
                kFail,
                true},
        Outcome{"empty_line",
                {kExt, "", kRec1, kEof},
                {},
                {"Hex file error !\n\rEmpty line number 2 !", kWriteErr},
                kFail,
                false},
        Outcome{"missing_colon",
                {kExt, kRec1, "020020007856", kEof},
                {},
                {"Hex file error !\n\rLine number 3 does not begin with the colon !", kWriteErr},
                kFail,
                false},
        Outcome{"too_short",
                {kExt, ":0200", kEof},
                {},
                {"Hex file error !\n\rLine number 2 is too short !", kWriteErr},
                kFail,
                false},
        Outcome{"too_long",
                {kExt, ":25000000" + std::string(74, '0') + "DB", kEof},
                {},
                {"Hex file error !\n\rLine number 2 has more than 36 data bytes !", kWriteErr},
                kFail,
                false},
        Outcome{"shorter_than_count",
                {kExt, ":1000000001020304", kEof},
                {},
                {"Hex file error !\n\rLine number 2 is shorter than its byte count !", kWriteErr},
                kFail,
                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineFixture, ALateAnswerIsPurgedBeforeTheNextExchange) {
  // Packet 1 answered late: the write fails, but nothing of that answer may
  // be read by a later Write. Run a second Write to see it start clean.
  device.script.lateAnswer = {1};
  Write({kExt, kRec1, kEof});
  device.script.lateAnswer.clear();
  Write({kExt, kRec1, kEof});
  EXPECT_EQ(window.statuses.back(), "End of writing. All OK !");
}

// Every byte the device sends once it has answered the hello is judged,
// whether it is read as an answer or between answers: a refusal is never
// cleared away behind a stale good answer read in its place.
TEST(NothingUnjudged, ARefusalAnywhereFailsTheWriteAndNamesItsBytes) {
  const TStringList image{kExt, kRec1, kRec2, kRec1, kEof};  // packets 1-3 on lines 2-4
  const std::vector<std::uint8_t> e7e4{kAnsData0, kAnsData1}, e7e6{kAnsData0, 0xE6};
  struct Case {
    const char* name;
    std::function<void(DeviceScript&)> arrange;
    int line;      // where the result places it
    bool between;  // the refusal came between answers
    bool neverQuiet;
    std::vector<std::uint8_t> answer;
    int packetsSent;  // data packets that went out
  };
  const std::vector<Case> cases{
      // Packet 1 answered twice; the copy is read as packet 2's answer and
      // packet 2's refusal comes behind it: packet 3 is never sent.
      {"doubled answer, then a refusal",
       [&](DeviceScript& d) {
         d.ahead[2] = e7e4;
         d.statusAnswer[2] = 0xE6;
       },
       3, true, false, e7e6, 2},
      // The same at the last packet: the quiet wait finds it, no end goes out.
      {"doubled answer, then the last packet refused",
       [&](DeviceScript& d) {
         d.ahead[3] = e7e4;
         d.statusAnswer[3] = 0xE6;
       },
       4, true, false, e7e6, 3},
      {"a refusal behind 3,000 stale bytes",
       [&](DeviceScript& d) {
         std::vector<std::uint8_t> stale(3002, 0x55);
         stale[3000] = kAnsData0;
         stale[3001] = kAnsData1;
         d.ahead[2] = stale;
       },
       // Packet 2 reads two stale bytes as its answer: a wrong answer there.
       3,
       false,
       false,
       {0x55, 0x55},
       2},
      // Read as packet 3's answer with its own E7: E8 E7 is wrong there.
      {"a lone status byte of refusal ahead of an answer",
       [&](DeviceScript& d) { d.ahead[3] = {0xE8}; },
       4,
       false,
       false,
       {0xE8, kAnsData0},
       3},
      {"a lone status byte of refusal behind an answer",
       [&](DeviceScript& d) { d.behind[1] = {0xE5}; },
       2,
       true,
       false,
       {0xE5},
       1},
      {"a refusal that lands after the quiet wait's last look",
       [&](DeviceScript& d) { d.afterSilence = e7e6; }, 4, true, false, e7e6, 3},
      // The end's E4 behind it would make it look like a good answer.
      {"a lone E7 that lands after the quiet wait's last look",
       [&](DeviceScript& d) { d.afterSilence = {kAnsData0}; },
       4,
       true,
       false,
       {kAnsData0},
       3},
      {"a line that never goes quiet after the last packet",
       [&](DeviceScript& d) {
         d.streamFrom = 3;
         d.answerEnd = false;
       },
       4, false, true, std::vector<std::uint8_t>(kQuietKeptBytes, kAnsEnd), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    c.arrange(rig.device.script);
    // Each read takes 30 ms of the Write's clock, so a stream reaches the
    // quiet wait's cap without the test waiting for it.
    const auto start = std::chrono::steady_clock::now();
    rig.engine.Now = [&] {
      return start + std::chrono::milliseconds(30 * rig.log.Only("read").size());
    };
    rig.engine.Programing(image);
    const WriteResult& r = rig.engine.LastResult();
    EXPECT_EQ(r.outcome, WriteOutcome::WrongAnswer) << DescribeResult(r);
    EXPECT_EQ(r.line, c.line);
    EXPECT_FALSE(r.atEndCommand);
    EXPECT_EQ(r.betweenAnswers, c.between);
    EXPECT_EQ(r.neverQuiet, c.neverQuiet);
    EXPECT_EQ(r.answer, c.answer) << DescribeResult(r);
    EXPECT_EQ(rig.log.Only("write E3").size(), static_cast<std::size_t>(c.packetsSent));
    EXPECT_TRUE(rig.log.Only("write ED").empty()) << "an end command went out";
    EXPECT_EQ(rig.window.statuses.back(), "Wrong writing !");
    EXPECT_EQ(rig.window.boxes, std::vector<std::string>{"Writing error !"});
  }
}

// A hello answered late (a busy device, a long round trip) sends its EB
// after the one the wait went on with: ahead of the first packet's answer it
// is that hello's, not a wrong answer. Where no hello went unanswered, an EB
// there is as wrong as any other byte.
TEST(NothingUnjudged, ALateHelloAnswerAheadOfAnAnswerIsPassedOver) {
  const TStringList image{kExt, kRec1, kRec2, kEof};
  for (const int answeredFrom : {1, 3}) {
    SCOPED_TRACE("hellos before the answer: " + std::to_string(answeredFrom - 1));
    EngineRig rig;
    rig.device.script.helloAnsweredFrom = answeredFrom;
    rig.device.script.ahead[1] = {kAnsHello, kAnsHello};
    rig.engine.Programing(image);
    const WriteResult& r = rig.engine.LastResult();
    if (answeredFrom == 1) {
      EXPECT_EQ(r.outcome, WriteOutcome::WrongAnswer);
      EXPECT_EQ(r.answer, (std::vector<std::uint8_t>{kAnsHello, kAnsHello}));
    } else {
      EXPECT_EQ(r.outcome, WriteOutcome::Written) << DescribeResult(r);
      EXPECT_EQ(rig.log.Only("write E3").size(), 2u);
    }
  }
}

// The end's answer is the last the Write reads: what came behind it is
// judged there, and an E7 with no status behind it is no success either.
TEST(NothingUnjudged, WhatComesBehindTheEndsAnswerIsJudged) {
  const TStringList image{kExt, kRec1, kEof};
  for (const std::vector<std::uint8_t>& behind :
       {std::vector<std::uint8_t>{kAnsData0, 0xE6}, {kAnsEnd, kAnsData0}, {0xE5}}) {
    SCOPED_TRACE(Hex(behind.data(), behind.size()));
    EngineRig rig;
    rig.device.script.afterEnd = behind;
    rig.engine.Programing(image);
    const WriteResult& r = rig.engine.LastResult();
    EXPECT_EQ(r.outcome, WriteOutcome::WrongAnswer) << DescribeResult(r);
    EXPECT_TRUE(r.atEndCommand);
    EXPECT_TRUE(r.betweenAnswers);
    EXPECT_NE(DescribeResult(r).find("after the end command's answer"), std::string::npos)
        << DescribeResult(r);
    EXPECT_EQ(rig.window.statuses.back(), "Wrong writing !");
  }
}

// Bytes that are no refusal stay harmless wherever they land: a stale copy
// of a good answer, surplus after a good answer, a hello's answer again.
TEST(NothingUnjudged, StaleBytesThatRefuseNothingLeaveTheWriteGood) {
  const TStringList image{kExt, kRec1, kRec2, kRec1, kEof};
  for (const std::vector<std::uint8_t>& stale :
       {std::vector<std::uint8_t>{kAnsData0, kAnsData1}, {0x55, 0xAA, 0x00}, {kAnsHello}}) {
    EngineRig rig;
    rig.device.script.extraBytes = {1};
    rig.device.script.behind[2] = stale;
    rig.device.script.behind[3] = stale;  // the quiet wait takes these
    rig.engine.Programing(image);
    EXPECT_EQ(rig.window.statuses.back(), "End of writing. All OK !")
        << DescribeResult(rig.engine.LastResult());
  }
}

TEST(NothingUnjudged, TheJudgeTellsRefusalsFromStaleBytes) {
  struct Case {
    std::vector<std::uint8_t> stream;
    bool quietAfter;
    std::vector<std::uint8_t> refusal;
  };
  const std::vector<Case> cases{
      {{0xE7, 0xE4, 0xE7, 0xE4, 0xE4, 0xEB, 0x00, 0x55}, true, {}},
      {{0xE7, 0xE4, 0xE7, 0xE6, 0xE7, 0xE5}, true, {0xE7, 0xE6}},  // the first is named
      {{0xE4, 0xE5}, true, {0xE5}},
      {{0xE8}, false, {0xE8}},
      {{0xE7, 0xE7, 0xE4}, false, {0xE7, 0xE7}},  // an E7 left without its status
      {{0xE7}, false, {}},                        // its status may still come ...
      {{0xE7}, true, {0xE7}},                     // ... until the line is quiet
  };
  for (const Case& c : cases) {
    // Fed in every split: where a read ends never changes the verdict.
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      ReplyJudge judge;
      judge.Take(c.stream.data(), cut);
      judge.Take(c.stream.data() + cut, c.stream.size() - cut);
      if (c.quietAfter) judge.LineQuiet();
      EXPECT_EQ(judge.Refusal(), c.refusal)
          << Hex(c.stream.data(), c.stream.size()) << " cut " << cut;
      EXPECT_EQ(judge.Refused(), !c.refusal.empty());
    }
  }
}

TEST_F(EngineFixture, MalformedRecordsSendNothing) {
  Write({kExt, kRec1, ":1000000001020304", kRec2, kEof});
  EXPECT_EQ(Packets(), std::vector<std::string>{kPkt1});
}

TEST_F(EngineFixture, CancelDuringResetIsIgnored) {
  window.onPump = [&](int) {
    if (window.statuses.back() == "Reset") engine.CancelRequested = true;
  };
  Write({kExt, kRec1, kEof});
  EXPECT_EQ(window.statuses.back(), "End of writing. All OK !");
}

TEST_F(EngineFixture, CancelDuringWaitEndsTheWaitAndLeavesDtrRaised) {
  device.script.helloAnsweredFrom = 0;
  window.onPump = [&](int) {
    if (device.hellos == 3) engine.CancelRequested = true;
  };
  Write({kExt, kRec1, kEof});
  EXPECT_EQ(window.statuses, (std::vector<std::string>{"Reset", "Please! Turn device power ON",
                                                       "Cancel of waiting POWER ON"}));
  EXPECT_TRUE(window.boxes.empty());
  EXPECT_TRUE(Packets().empty());
  EXPECT_EQ(log.Only("DTR"), std::vector<std::string>{"DTR+"});
  // The transfer timeouts are back in force for whatever comes next.
  EXPECT_EQ(log.Only("timeouts").back(), "timeouts 50/100/1000 w 20/1000");
  EXPECT_FALSE(engine.WriteActive);
}

TEST_F(EngineFixture, CancelDuringTransferStillSendsTheNextLineThenStops) {
  window.onPump = [&](int) {
    if (device.packets == 1) engine.CancelRequested = true;
  };
  Write({kExt, kRec1, kRec2, kRec1, kRec2, kEof});
  // Raised while the second packet's exchange pumps: that packet goes out,
  // and the next iteration, which sees the cancel, still sends its record.
  EXPECT_EQ(Packets(), (std::vector<std::string>{kPkt1, kPkt2, kPkt1}));
  EXPECT_FALSE(Sent("write ED"));
  EXPECT_EQ(window.statuses.back(), "Cancel of writing !");
  EXPECT_TRUE(window.boxes.empty());
  EXPECT_EQ(log.Only("DTR").back(), "DTR-");
}

TEST_F(EngineFixture, WriteDuringWriteDoesNothing) {
  int nested = 0;
  window.onPump = [&](int) {
    if (nested++ == 5) {
      const std::size_t before = log.events.size();
      engine.Programing({kExt, kRec2, kEof});
      EXPECT_EQ(log.events.size(), before);
    }
  };
  Write({kExt, kRec1, kEof});
  EXPECT_EQ(Packets(), std::vector<std::string>{kPkt1});
  EXPECT_EQ(window.statuses.back(), "End of writing. All OK !");
}

TEST_F(EngineFixture, PortChangeDuringWriteCancelsAndTheNextWriteOpensTheNewName) {
  window.onPump = [&](int) {
    if (device.packets == 1 && engine.Setup.PortName == "COM1") {
      engine.CancelRequested = true;  // what the port list's handler does
      engine.Setup.PortName = "COM12";
    }
  };
  Write({kExt, kRec1, kRec2, kRec1, kEof});
  EXPECT_EQ(window.statuses.back(), "Cancel of writing !");
  Write({kExt, kRec1, kEof});
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"COM1", "COM12"}));
  EXPECT_EQ(window.statuses.back(), "End of writing. All OK !");
}

TEST_F(EngineFixture, OpenFailuresShowOneBoxAndChangeNothingElse) {
  struct Case {
    const char* name;
    bool exists;
    PortFaults faults;
    const char* box;
  };
  const std::vector<Case> cases{
      {"missing", false, {}, "Open port error !"},
      {"get_state", true, {.getState = false}, "Read port parameters error !"},
      {"set_state", true, {.setState = false}, "Write port parameters error !"},
      {"timeouts", true, {.setTimeouts = false}, "Set communication timeout error !"},
      {"purge", true, {.purge = false}, "Clear buffers error !"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig run;
    run.opener.exists = c.exists;
    run.opener.faults = c.faults;
    run.engine.Programing({kExt, kRec1, kEof});
    EXPECT_EQ(run.window.boxes, std::vector<std::string>{c.box});
    EXPECT_TRUE(run.window.statuses.empty());
    EXPECT_EQ(run.window.progress, std::vector<int>{0});
    EXPECT_TRUE(run.log.Only("DTR").empty());
    EXPECT_TRUE(run.log.Only("write").empty());
    EXPECT_FALSE(run.engine.WriteActive);
    // A port that failed its set-up is not kept.
    EXPECT_EQ(run.opener.openCount, 0);
  }
}

TEST_F(EngineFixture, SecondWriteToTheSamePortWorks) {
  Write({kExt, kRec1, kEof});
  Write({kExt, kRec2, kEof});
  EXPECT_EQ(window.statuses.back(), "End of writing. All OK !");
  EXPECT_EQ(Packets(), (std::vector<std::string>{kPkt1, kPkt2}));
  EXPECT_TRUE(window.boxes.empty());
  EXPECT_EQ(opener.openCount, 1);
}

}  // namespace
}  // namespace veltra::testing

namespace veltra::testing {
namespace {

// How each way a Write can end shows in the value callers rely on, with the
// place where it happened.
TEST(WriteResultTest, EachEndingGivesItsOutcomeAndPlace) {
  struct Case {
    const char* name;
    TStringList image;
    std::function<void(FakeDevice&, FakeOpener&)> arrange;
    std::function<void(FakeWindow&, Downloader&)> cancelAt;  // nullptr: never
    WriteOutcome outcome;
    int line;
    bool atEnd;
    std::vector<std::uint8_t> answer;
    int packets;
  };
  const auto none = [](FakeDevice&, FakeOpener&) {};
  const TStringList image{kExt, kRec1, kRec2, kEof};
  const std::vector<Case> cases{
      {"written", image, none, nullptr, WriteOutcome::Written, 0, false, {}, 2},
      {"open_failed",
       image,
       [](FakeDevice&, FakeOpener& o) { o.exists = false; },
       nullptr,
       WriteOutcome::OpenFailed,
       0,
       false,
       {},
       0},
      {"setup_failed",
       image,
       [](FakeDevice&, FakeOpener& o) { o.faults.setTimeouts = false; },
       nullptr,
       WriteOutcome::OpenFailed,
       0,
       false,
       {},
       0},
      {"empty_line",
       {kExt, kRec1, "", kEof},
       none,
       nullptr,
       WriteOutcome::ImageError,
       3,
       false,
       {},
       1},
      {"no_colon",
       {kExt, "020010003412A8", kEof},
       none,
       nullptr,
       WriteOutcome::ImageError,
       2,
       false,
       {},
       0},
      {"too_short",
       {kExt, ":0200", kEof},
       none,
       nullptr,
       WriteOutcome::ImageError,
       2,
       false,
       {},
       0},
      {"no_answer",
       image,
       [](FakeDevice& d, FakeOpener&) { d.script.noAnswer = {2}; },
       nullptr,
       WriteOutcome::NoAnswer,
       3,
       false,
       {},
       1},
      {"wrong_answer",
       image,
       [](FakeDevice& d, FakeOpener&) { d.script.wrongAnswer = {1}; },
       nullptr,
       WriteOutcome::WrongAnswer,
       2,
       false,
       {kAnsData0, 0x00},
       0},
      {"half_answer",
       image,
       [](FakeDevice& d, FakeOpener&) { d.script.halfAnswer = {2}; },
       nullptr,
       WriteOutcome::WrongAnswer,
       3,
       false,
       {kAnsData0},
       1},
      {"end_unanswered",
       image,
       [](FakeDevice& d, FakeOpener&) { d.script.answerEnd = false; },
       nullptr,
       WriteOutcome::NoAnswer,
       0,
       true,
       {},
       2},
      {"end_wrong",
       image,
       [](FakeDevice& d, FakeOpener&) { d.script.endAnswer = 0x11; },
       nullptr,
       WriteOutcome::WrongAnswer,
       0,
       true,
       {0x11},
       2},
      {"device_gone",
       image,
       [](FakeDevice& d, FakeOpener&) { d.script.goneAtPacket = 2; },
       nullptr,
       WriteOutcome::DeviceGone,
       3,
       false,
       {},
       1},
      {"wait_cancelled",
       image,
       [](FakeDevice& d, FakeOpener&) { d.script.helloAnsweredFrom = 0; },
       [](FakeWindow& w, Downloader& e) {
         w.onPump = [&](int n) {
           if (n > 5) e.CancelRequested = true;
         };
       },
       WriteOutcome::WaitCancelled,
       0,
       false,
       {},
       0},
      {"transfer_cancelled",
       image,
       none,
       [](FakeWindow& w, Downloader& e) {
         w.onPump = [&](int) {
           if (e.Phase() == WritePhase::Transfer) e.CancelRequested = true;
         };
       },
       // The iteration that sees the cancel still sends its record.
       WriteOutcome::TransferCancelled,
       0,
       false,
       {},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig run;
    c.arrange(run.device, run.opener);
    if (c.cancelAt) c.cancelAt(run.window, run.engine);
    run.engine.Programing(c.image);
    const WriteResult& r = run.engine.LastResult();
    EXPECT_EQ(OutcomeName(r.outcome), std::string(OutcomeName(c.outcome)));
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.atEndCommand, c.atEnd);
    EXPECT_EQ(r.answer, c.answer);
    EXPECT_EQ(r.packets, c.packets);
    EXPECT_EQ(run.engine.Phase(), WritePhase::Idle);
  }
}

TEST(WriteResultTest, ExitStatusesAreDistinctPerKindOfFailure) {
  const std::vector<WriteOutcome> all{WriteOutcome::Written,     WriteOutcome::OpenFailed,
                                      WriteOutcome::ImageError,  WriteOutcome::NoAnswer,
                                      WriteOutcome::WrongAnswer, WriteOutcome::DeviceGone,
                                      WriteOutcome::WaitTimedOut};
  std::set<int> seen;
  for (WriteOutcome o : all) EXPECT_TRUE(seen.insert(ExitStatus(o)).second) << OutcomeName(o);
  EXPECT_EQ(ExitStatus(WriteOutcome::Written), 0);
  EXPECT_EQ(ExitStatus(WriteOutcome::WaitCancelled), 130);
  EXPECT_EQ(ExitStatus(WriteOutcome::TransferCancelled), 130);
  EXPECT_EQ(seen.count(kExitUsage), 0u);
}

}  // namespace
}  // namespace veltra::testing
