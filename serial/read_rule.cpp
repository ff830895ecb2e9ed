// SPDX-License-Identifier: MIT
#include "serial/read_rule.h"

#include <algorithm>

#include "platform/clock.h"

namespace veltra {

namespace {
constexpr std::uint32_t kMaxDword = 0xFFFFFFFF;
}  // namespace

Clock::time_point After(Clock::time_point from, std::uint64_t ms) {
  constexpr std::uint64_t kForeverMs = std::uint64_t{1} << 40;
  // Only a large multiplier × count reaches this; a constant alone, at most 2^32-1 ms, stays far
  // below it.
  if (ms >= kForeverMs) return kNoDeadline;
  return from + std::chrono::milliseconds(ms);
}

Clock::time_point TotalDeadline(Clock::time_point start, std::uint32_t multiplier,
                                std::uint32_t constant, std::uint32_t count) {
  // With both zero there is no total limit, so only the interval, if any, can end the read.
  if (multiplier == 0 && constant == 0) return kNoDeadline;
  // (2^32-1)^2 + 2^32-1 < 2^64: no overflow.
  return After(start, std::uint64_t{multiplier} * count + constant);
}

Clock::time_point ReadRule::Deadline(std::uint32_t got, Clock::time_point lastByte) const {
  // Example: interval 50 and 3 bytes got, the last at t, gives min(total, t+50ms); before the
  // first byte only the total counts.
  return (interval != 0 && got != 0) ? std::min(total, After(lastByte, interval)) : total;
}

ReadRule ReadRuleFor(const CommTimeouts& to, std::uint32_t count, Clock::time_point start) {
  ReadRule r;
  r.immediate = to.ReadIntervalTimeout == kMaxDword && to.ReadTotalTimeoutMultiplier == 0 &&
                to.ReadTotalTimeoutConstant == 0;
  r.firstBytes = to.ReadIntervalTimeout == kMaxDword &&
                 to.ReadTotalTimeoutMultiplier == kMaxDword && to.ReadTotalTimeoutConstant != 0 &&
                 to.ReadTotalTimeoutConstant != kMaxDword;
  // In first-bytes mode the MAXDWORD multiplier is not applied to the count; a constant of 200
  // gives start+200ms.
  r.total = r.firstBytes ? After(start, to.ReadTotalTimeoutConstant)
                         : TotalDeadline(start, to.ReadTotalTimeoutMultiplier,
                                         to.ReadTotalTimeoutConstant, count);
  // Immediate and first-bytes reads end by their own rule, so the interval limit is turned off for
  // them.
  r.interval = (r.immediate || r.firstBytes) ? 0 : to.ReadIntervalTimeout;
  return r;
}

}  // namespace veltra
