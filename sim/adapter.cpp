// SPDX-License-Identifier: MIT
#include "sim/adapter.h"

namespace veltra::sim {

void AdapterHold::Add(const std::vector<std::uint8_t>& bytes, Time at) {
  held_.insert(held_.end(), bytes.begin(), bytes.end());
  last_ = at;
}

void AdapterHold::Release(Time now, std::vector<std::uint8_t>& out) {
  const bool timerOut = latency_.count() == 0 || now >= last_ + latency_;
  const std::size_t full = held_.size() - held_.size() % packet_;
  const std::size_t n = timerOut ? held_.size() : full;
  out.insert(out.end(), held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
}

Time AdapterHold::Due() const { return held_.empty() ? Time::max() : last_ + latency_; }

}  // namespace veltra::sim
