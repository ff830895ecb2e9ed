// SPDX-License-Identifier: MIT
// The command line's own pieces: the option table, the image digest and the
// JSON it writes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cli/json.h"
#include "cli/options.h"
#include "cli/sha256.h"
#include "serial/recording_port.h"

namespace veltra::testing {
namespace {

using cli::Options;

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
    EXPECT_EQ(cli::Sha256Hex(c.data), c.digest);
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
      {{"--port", "A", "--baud", "115200"}, false, "--baud"},
      {{"--port", "A", "--baud", "19200x"}, false, "--baud"},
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
  EXPECT_EQ(o.ports, (std::vector<std::string>{"A", "B"}));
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
  // Defaults, for a line without the options.
  Options d;
  ASSERT_TRUE(cli::ParseOptions({"--port", "A"}, d, error));
  EXPECT_EQ(d.baud, "19200");
  EXPECT_DOUBLE_EQ(d.rearmGapSeconds, 2.0);
  EXPECT_DOUBLE_EQ(d.waitTimeoutSeconds, 0);
  EXPECT_DOUBLE_EQ(d.waitPortSeconds, 0);
  EXPECT_TRUE(d.eeprom);
}

// Answers every packet with the acknowledgement after `delay`, as an adapter
// that holds received bytes for its latency timer would.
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
    std::this_thread::sleep_for(delay_);
    b[0] = 0xE7;
    if (n > 1) b[1] = 0xE4;
    got = n;
    return true;
  }

 private:
  std::chrono::milliseconds delay_;
};

TEST(CliAnswerTimes, AnswersHeldForTheLatencyTimerAreNoticed) {
  // 21-byte packets and 2-byte answers need about 4 ms at 56000 baud.
  for (const int ms : {0, 16}) {
    SCOPED_TRACE(ms);
    ExchangeRecorder recorder("P", 56000, nullptr);
    RecordingPort port(std::make_unique<SlowPort>(std::chrono::milliseconds(ms)), recorder);
    const std::uint8_t packet[21] = {0xE3};
    std::uint8_t answer[2];
    for (int i = 0; i < 5; ++i) {
      std::uint32_t n = 0;
      port.WriteFile(packet, sizeof packet, n);
      port.ReadFile(answer, 2, n);
    }
    const AnswerTimes a = recorder.Figures();
    EXPECT_EQ(a.count, 5u);
    EXPECT_EQ(a.heldByAdapter, ms > 0);
    if (ms > 0) {
      EXPECT_GE(a.medianMicros, 16000);
    }
    EXPECT_GE(a.p99Micros, a.medianMicros);
    EXPECT_EQ(recorder.BytesSent(), 5u * 21);
  }
}

}  // namespace
}  // namespace veltra::testing
