// SPDX-License-Identifier: MIT
// The modelled adapter's latency timer: bytes wait for the timer after the
// last one, full packets go at once.
#include <gtest/gtest.h>

#include "sim/adapter.h"

namespace veltra::sim {
namespace {

using std::chrono::milliseconds;

TEST(AdapterHold, AnswersWaitForTheTimerAfterTheLastByte) {
  AdapterHold hold(milliseconds(16));
  std::vector<std::uint8_t> out;
  const Time t0 = milliseconds(1000);
  hold.Add({0xE7}, t0);
  hold.Add({0x00}, t0 + milliseconds(1));  // the second byte restarts the timer
  hold.Release(t0 + milliseconds(16), out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(hold.Due(), t0 + milliseconds(17));
  hold.Release(t0 + milliseconds(17), out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xE7, 0x00}));
  EXPECT_EQ(hold.Due(), Time::max());
}

TEST(AdapterHold, ATickingTimerSendsOnItsNextTickWhateverCameLast) {
  AdapterHold hold(milliseconds(16), kAdapterPacket, std::nullopt, true);
  std::vector<std::uint8_t> out;
  const Time t0 = milliseconds(1600);  // a tick
  hold.Add({0xE7}, t0 + milliseconds(3));
  hold.Add({0xE4}, t0 + milliseconds(15));  // no restart: the tick stays
  EXPECT_EQ(hold.Due(), t0 + milliseconds(16));
  hold.Release(t0 + milliseconds(15), out);
  EXPECT_TRUE(out.empty());
  hold.Release(t0 + milliseconds(16), out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xE7, 0xE4}));
  hold.Add({0xEB}, t0 + milliseconds(16));  // on a tick: the next one
  EXPECT_EQ(hold.Due(), t0 + milliseconds(32));
}

TEST(AdapterHold, FullPacketsGoAtOnceAndTheRestWaits) {
  AdapterHold hold(milliseconds(16));
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> bytes(kAdapterPacket * 2 + 5);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  hold.Add(bytes, milliseconds(0));
  hold.Release(milliseconds(0), out);
  EXPECT_EQ(out, std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 5));
  hold.Release(milliseconds(16), out);
  EXPECT_EQ(out, bytes);
}

TEST(AdapterHold, TheEventCharacterSendsWhatCameUpToItAtOnce) {
  AdapterHold hold(milliseconds(16), kAdapterPacket, 0xE4);
  std::vector<std::uint8_t> out;
  const Time t0 = milliseconds(1000);
  hold.Add({0xEB}, t0);  // the hello's answer has no event character: it waits
  hold.Release(t0 + milliseconds(15), out);
  EXPECT_TRUE(out.empty());
  hold.Release(t0 + milliseconds(16), out);
  EXPECT_EQ(out, std::vector<std::uint8_t>{0xEB});

  out.clear();
  hold.Add({0xE7}, t0 + milliseconds(20));
  EXPECT_EQ(hold.Due(), t0 + milliseconds(36));
  hold.Add({0xE4, 0x55}, t0 + milliseconds(21));
  EXPECT_EQ(hold.Due(), t0 + milliseconds(21));
  hold.Release(t0 + milliseconds(21), out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xE7, 0xE4})) << "up to the character, not past it";
  EXPECT_EQ(hold.Due(), t0 + milliseconds(37));
  hold.Release(t0 + milliseconds(37), out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xE7, 0xE4, 0x55}));
}

TEST(AdapterHold, NoTimerHoldsNothing) {
  AdapterHold hold(milliseconds(0));
  std::vector<std::uint8_t> out;
  hold.Add({0xEB}, milliseconds(5));
  hold.Release(milliseconds(5), out);
  EXPECT_EQ(out, std::vector<std::uint8_t>{0xEB});
}

}  // namespace
}  // namespace veltra::sim
