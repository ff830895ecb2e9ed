// SPDX-License-Identifier: MIT
// The Windows meaning of a read's timeouts, for the backends that keep it
// themselves (termios, the network): when a read must end, given the
// timeouts, the count asked for and when the read began.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/clock.h"
#include "serial/serial_port.h"

namespace veltra {

inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// `from` + `ms`, or no deadline for a span of some 35 years or more (the sum
// then stays far from the clock's range).
Clock::time_point After(Clock::time_point from, std::uint64_t ms);

// multiplier × count + constant after `start`; no deadline when both are 0.
Clock::time_point TotalDeadline(Clock::time_point start, std::uint32_t multiplier,
                                std::uint32_t constant, std::uint32_t count);

struct ReadRule {
  // Interval MAXDWORD with no total: hand over what is there, at once.
  bool immediate = false;
  // Interval and multiplier MAXDWORD, a constant between: the first bytes
  // end the read, the constant bounds the wait for them.
  bool firstBytes = false;
  Clock::time_point total = kNoDeadline;
  std::uint32_t interval = 0;  // ms between two bytes; 0: no such limit

  // When the read ends if nothing more comes: the interval clock runs only
  // from a received byte on.
  Clock::time_point Deadline(std::uint32_t got, Clock::time_point lastByte) const;
};

ReadRule ReadRuleFor(const CommTimeouts& to, std::uint32_t count, Clock::time_point start);

}  // namespace veltra
