// SPDX-License-Identifier: MIT
// The receive side of a USB-serial adapter between the device and the host:
// what the device sends waits in the adapter until its latency timer runs out
// after the last byte that came in, or until a USB packet's worth is there,
// or, when the host set one, until the event character comes in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/device.h"

namespace veltra::sim {

// The payload of one full-speed USB packet of the common adapters (64 bytes
// less two of modem status).
inline constexpr std::size_t kAdapterPacket = 62;

class AdapterHold {
 public:
  // `latency` 0: nothing is held.
  // `eventChar`: everything up to and including that byte goes at once.
  // `ticking`: the timer runs on its own, every `latency` from time 0, and
  // the held bytes go on its next tick, not `latency` after the last byte.
  explicit AdapterHold(Time latency, std::size_t packet = kAdapterPacket,
                       std::optional<std::uint8_t> eventChar = std::nullopt, bool ticking = false)
      : latency_(latency), packet_(packet), eventChar_(eventChar), ticking_(ticking) {}

  // `bytes` reached the adapter from the device at `at`.
  void Add(const std::vector<std::uint8_t>& bytes, Time at);
  // Appends to `out` what the adapter has handed to the host by `now`: every
  // full packet and everything up to an event character at once, the rest
  // once the timer has run out.
  void Release(Time now, std::vector<std::uint8_t>& out);
  // When the bytes still held go to the host; Time::max() when none are.
  Time Due() const;

 private:
  Time latency_;
  std::size_t packet_;
  std::optional<std::uint8_t> eventChar_;
  bool ticking_;
  std::vector<std::uint8_t> held_;
  std::size_t flushable_ = 0;  // held bytes up to the last event character
  Time last_{};

  // When the timer next lets the held bytes go.
  Time TimerDue() const;
};

}  // namespace veltra::sim
