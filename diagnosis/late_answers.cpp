// SPDX-License-Identifier: MIT
#include "diagnosis/late_answers.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace veltra {

namespace {

// Later than the line needs by this much, an answer was held somewhere.
constexpr double kHeldMicros = 10'000;

}  // namespace

LateAnswers JudgeLateAnswers(const std::vector<double>& answerMicros,
                             const std::vector<double>& lineNeedMicros,
                             const std::vector<double>& packetMicros, std::optional<int> timerMs,
                             bool network, const std::vector<double>& arrivalGapMicros) {
  const std::size_t n = std::min({answerMicros.size(), lineNeedMicros.size(), packetMicros.size()});
  std::size_t late = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (answerMicros[i] >= lineNeedMicros[i] + kHeldMicros) ++late;
  if (n == 0 || late * 2 <= n) return LateAnswers::kNo;
  if (timerMs) return *timerMs > 1 ? LateAnswers::kAdapterTimer : LateAnswers::kSlowDevice;
  if (network) return LateAnswers::kSlowDevice;

  // On the ticks: from 1.5 ms before to 3 ms after a whole number (1 or
  // more) of ticks (a busy host only ever adds to the time).
  constexpr double kTick = 16'000, kEarly = 1'500, kLate = 3'000;
  const auto ticks = [&](double micros) -> long {
    const long k = std::lround((micros - (kLate - kEarly) / 2) / kTick);
    const double off = micros - static_cast<double>(k) * kTick;
    return k >= 1 && off >= -kEarly && off <= kLate ? k : 0;
  };
  // `micros(i)` is negative where answer i has no such time.
  const auto onTicks = [&](auto micros) {
    std::map<long, std::size_t> on;
    std::size_t total = 0, measured = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double m = micros(i);
      if (m < 0) continue;
      ++measured;
      if (const long k = ticks(m)) {
        ++on[k];
        ++total;
      }
    }
    // Two in three: a busy host (or a loaded model of the adapter) moves
    // some answers off the ticks; delays spread at random land on them about
    // one time in four.
    if (measured * 2 <= n || total * 3 < measured * 2) return false;
    // Several delays, each of a fair share: not one delay that is a tick.
    std::size_t delays = 0;
    for (const auto& [k, count] : on)
      if (count >= std::max<std::size_t>(2, measured / 10)) ++delays;
    return delays >= 2;
  };
  const bool gaps = arrivalGapMicros.size() >= n;
  if (onTicks([&](std::size_t i) { return answerMicros[i] - packetMicros[i]; }) ||
      onTicks([&](std::size_t i) { return answerMicros[i]; }) ||
      (gaps && onTicks([&](std::size_t i) { return arrivalGapMicros[i]; })))
    return LateAnswers::kAdapterTimer;
  return LateAnswers::kSlowDevice;
}

}  // namespace veltra
