// SPDX-License-Identifier: MIT
// The Telnet codec on its own, on a clock of its own: which bytes a purge
// holds back, and for how long.
#include <gtest/gtest.h>

#include <chrono>

#include "serial/net/telnet.h"

namespace veltra::telnet {
namespace {

using std::chrono::milliseconds;

const Bytes kPurgeAnswer = {kIac, kSb, kComPort, kPurgeData + kServerOffset, kPurgeBoth, kIac, kSe};

// The server's side of one test: at `ms`, either a purge goes out or the
// server's bytes come in.
struct Step {
  int ms;
  bool purge;
  Bytes in;
};

TEST(TelnetCodec, APurgeHoldsBackOnlyUntilItsAnswerOrItsOwnBound) {
  const struct {
    const char* what;
    std::vector<Step> steps;
    int endMs;  // when the codec is last asked
    Bytes data;
  } cases[] = {
      {"stale bytes before the answer, fresh ones after",
       {{0, true, {}}, {5, false, {0xAA}}, {6, false, kPurgeAnswer}, {7, false, {0xEB}}},
       8,
       {0xEB}},
      {"no answer: what was held counts once the bound has passed",
       {{0, true, {}}, {5, false, {0xE7, 0xE4}}},
       1000,
       {0xE7, 0xE4}},
      {"still held before the bound", {{0, true, {}}, {5, false, {0xE7}}}, 999, {}},
      {"a later purge does not push the bound on",
       {{0, true, {}}, {500, true, {}}, {600, false, {0xEB}}},
       1000,
       {0xEB}},
      {"one answer settles every purge sent before it",
       {{0, true, {}}, {1, true, {}}, {20, false, kPurgeAnswer}, {21, false, {0xE7, 0xE4}}},
       22,
       {0xE7, 0xE4}},
      {"bytes held from before a purge are dropped by it",
       {{0, true, {}}, {5, false, {0x55}}, {100, true, {}}, {101, false, kPurgeAnswer}},
       102,
       {}},
      {"once one went unanswered, later purges hold nothing back",
       {{0, true, {}}, {1000, false, {}}, {1100, true, {}}, {1101, false, {0xEB}}},
       1102,
       {0xEB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Codec codec(true);
    const auto t0 = Clock::now();
    Bytes data;
    for (const Step& s : c.steps) {
      if (s.purge) {
        data.clear();  // the port drops what it has at a purge
        codec.PurgeSent(true, t0 + milliseconds(s.ms), 1000);
      } else {
        codec.Take(s.in.data(), s.in.size(), t0 + milliseconds(s.ms), data);
      }
    }
    codec.Expire(t0 + milliseconds(c.endMs), data);
    EXPECT_EQ(data, c.data);
  }
}

TEST(TelnetCodec, BinaryStoppedAfterTheNegotiationIsAskedForOnceMore) {
  Codec codec(true);
  codec.Offer();
  const Bytes hello = {kIac, kDo, kBinary, kIac, kWill, kBinary, kIac, kDo, kComPort};
  Bytes data;
  codec.Take(hello.data(), hello.size(), Clock::now(), data);
  ASSERT_TRUE(codec.Settled());
  codec.TakeReplies();
  EXPECT_FALSE(codec.BinaryLost());
  const Bytes dont = {kIac, kDont, kBinary};
  codec.Take(dont.data(), dont.size(), Clock::now(), data);
  EXPECT_TRUE(codec.BinaryLost());
  EXPECT_EQ(codec.TakeReplies(), (Bytes{kIac, kWont, kBinary, kIac, kWill, kBinary}));
  const Bytes again = {kIac, kDo, kBinary};
  codec.Take(again.data(), again.size(), Clock::now(), data);
  EXPECT_FALSE(codec.BinaryLost());
  // A second loss is not asked about again: a server that keeps refusing
  // would never end the exchange.
  codec.Take(dont.data(), dont.size(), Clock::now(), data);
  EXPECT_TRUE(codec.BinaryLost());
  EXPECT_EQ(codec.TakeReplies(), (Bytes{kIac, kWont, kBinary}));
  EXPECT_TRUE(data.empty());
}

}  // namespace
}  // namespace veltra::telnet
