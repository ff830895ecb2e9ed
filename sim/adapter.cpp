// SPDX-License-Identifier: MIT
#include "sim/adapter.h"

#include <algorithm>

namespace veltra::sim {

void AdapterHold::Add(const std::vector<std::uint8_t>& bytes, Time at) {
  held_.insert(held_.end(), bytes.begin(), bytes.end());
  last_ = at;
  if (eventChar_)
    for (std::size_t i = held_.size(); i > flushable_; --i)
      if (held_[i - 1] == *eventChar_) {
        flushable_ = i;
        break;
      }
}

void AdapterHold::Release(Time now, std::vector<std::uint8_t>& out) {
  const bool timerOut = latency_.count() == 0 || now >= TimerDue();
  const std::size_t full = held_.size() - held_.size() % packet_;
  const std::size_t n = timerOut ? held_.size() : std::max(full, flushable_);
  out.insert(out.end(), held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
  flushable_ = 0;
}

Time AdapterHold::Due() const {
  if (held_.empty()) return Time::max();
  return flushable_ > 0 ? last_ : TimerDue();
}

Time AdapterHold::TimerDue() const {
  if (!ticking_ || latency_.count() == 0) return last_ + latency_;
  return (last_ / latency_ + 1) * latency_;
}

}  // namespace veltra::sim
