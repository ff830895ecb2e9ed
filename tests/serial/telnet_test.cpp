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

// One moment of a test: a purge goes out, data goes out, or the server's
// bytes come in.
enum class Kind { Purge, DataOut, In };
struct Step {
  int ms;
  Kind kind;
  Bytes in;
};

TEST(TelnetCodec, APurgeHoldsBackOnlyUntilItsAnswerOrItsOwnBound) {
  const Kind P = Kind::Purge, W = Kind::DataOut, I = Kind::In;
  const struct {
    const char* what;
    std::vector<Step> steps;
    int endMs;  // when the codec is last asked
    Bytes data;
  } cases[] = {
      {"stale bytes before the answer, fresh ones after",
       {{0, P, {}}, {5, I, {0xAA}}, {6, I, kPurgeAnswer}, {7, I, {0xEB}}},
       8,
       {0xEB}},
      {"no answer: what was held counts once the bound has passed",
       {{0, P, {}}, {5, I, {0xE7, 0xE4}}},
       1000,
       {0xE7, 0xE4}},
      {"still held before the bound", {{0, P, {}}, {5, I, {0xE7}}}, 999, {}},
      {"a later purge does not push the bound on",
       {{0, P, {}}, {500, P, {}}, {600, I, {0xEB}}},
       1000,
       {0xEB}},
      // Two purges on their way at once (a long round trip): the first
      // answer is the first purge's, and what comes before the second's is
      // still stale.
      {"an answer settles only the oldest purge",
       {{0, P, {}},
        {1, P, {}},
        {20, I, kPurgeAnswer},
        {21, I, {0xEB}},
        {22, I, kPurgeAnswer},
        {23, I, {0xE7, 0xE4}}},
       24,
       {0xE7, 0xE4}},
      {"an answer with no purge waiting settles none sent after it",
       {{0, I, kPurgeAnswer}, {1, P, {}}, {2, I, {0xAA}}, {3, I, kPurgeAnswer}, {4, I, {0xEB}}},
       5,
       {0xEB}},
      // A server that answers the purge only after the device's answer to
      // what followed it: that answer is kept, and so is a doubled one's.
      {"what comes after data went out is never dropped",
       {{0, P, {}}, {1, W, {}}, {5, I, {0xE7, 0xE6}}, {6, I, kPurgeAnswer}, {7, I, kPurgeAnswer}},
       8,
       {0xE7, 0xE6}},
      {"bytes before the data went out are still dropped at the answer",
       {{0, P, {}}, {1, I, {0xE4}}, {2, W, {}}, {5, I, {0xE7, 0xE6}}, {6, I, kPurgeAnswer}},
       7,
       {0xE7, 0xE6}},
      {"bytes held from before a purge are dropped by it",
       {{0, P, {}}, {5, I, {0x55}}, {100, P, {}}, {101, I, kPurgeAnswer}, {102, I, kPurgeAnswer}},
       103,
       {}},
      {"once one went unanswered, later purges hold nothing back",
       {{0, P, {}}, {1000, I, {}}, {1100, P, {}}, {1101, I, {0xEB}}},
       1102,
       {0xEB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Codec codec(true);
    const auto t0 = Clock::now();
    Bytes data;
    for (const Step& s : c.steps) {
      if (s.kind == P) {
        data.clear();  // the port drops what it has at a purge
        codec.PurgeSent(true, t0 + milliseconds(s.ms), 1000);
      } else if (s.kind == W) {
        codec.DataSent();
      } else {
        codec.Take(s.in.data(), s.in.size(), t0 + milliseconds(s.ms), data);
      }
    }
    codec.Expire(t0 + milliseconds(c.endMs), data);
    EXPECT_EQ(data, c.data);
  }
}

TEST(TelnetCodec, BinaryStoppedAfterTheNegotiationIsAskedForAgainEachWayEachTime) {
  Codec codec(true);
  codec.Offer();
  const Bytes hello = {kIac, kDo, kBinary, kIac, kWill, kBinary, kIac, kDo, kComPort};
  Bytes data;
  const auto take = [&](const Bytes& in) { codec.Take(in.data(), in.size(), Clock::now(), data); };
  take(hello);
  ASSERT_TRUE(codec.Settled());
  codec.TakeReplies();
  EXPECT_FALSE(codec.BinaryLost());
  // Stopped both ways: each way is acknowledged and asked for again.
  take({kIac, kDont, kBinary, kIac, kWont, kBinary});
  EXPECT_TRUE(codec.BinaryLost());
  EXPECT_EQ(codec.TakeReplies(), (Bytes{kIac, kWont, kBinary, kIac, kWill, kBinary, kIac, kDont,
                                        kBinary, kIac, kDo, kBinary}));
  take({kIac, kDo, kBinary, kIac, kWill, kBinary});
  EXPECT_FALSE(codec.BinaryLost());
  EXPECT_TRUE(codec.TakeReplies().empty()) << "an answer to our own request is not answered";
  // A second loss is asked about again; a refusal of that request is not,
  // or a server that keeps refusing would keep the two sides talking.
  take({kIac, kDont, kBinary});
  EXPECT_TRUE(codec.BinaryLost());
  EXPECT_EQ(codec.TakeReplies(), (Bytes{kIac, kWont, kBinary, kIac, kWill, kBinary}));
  take({kIac, kDont, kBinary});
  EXPECT_TRUE(codec.BinaryLost());
  EXPECT_TRUE(codec.TakeReplies().empty());
  EXPECT_TRUE(data.empty());
}

}  // namespace
}  // namespace veltra::telnet
