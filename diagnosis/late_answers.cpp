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
                             std::optional<int> timerMs) {
  const std::size_t n = std::min(answerMicros.size(), lineNeedMicros.size());
  std::size_t late = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (answerMicros[i] >= lineNeedMicros[i] + kHeldMicros) ++late;
  if (n == 0 || late * 2 <= n) return LateAnswers::kNo;
  if (timerMs) return *timerMs > 1 ? LateAnswers::kAdapterTimer : LateAnswers::kSlowDevice;

  // On the ticks: four answers in five from 2 ms before to 6 ms after the
  // same whole number (1 or more) of ticks (a busy host only ever adds to the
  // time), counted from the answer's last byte (a timer that each byte
  // restarts) or from the packet (one that runs on its own).
  constexpr double kTick = 16'000, kEarly = 2'000, kLate = 6'000;
  const auto ticks = [&](double micros) -> long {
    const long k = std::lround((micros - (kLate - kEarly) / 2) / kTick);
    const double off = micros - static_cast<double>(k) * kTick;
    return k >= 1 && off >= -kEarly && off <= kLate ? k : 0;
  };
  const auto mostOnOneTick = [&](auto micros) {
    std::map<long, std::size_t> on;
    for (std::size_t i = 0; i < n; ++i)
      if (const long k = ticks(micros(i))) ++on[k];
    for (const auto& [k, count] : on)
      if (count * 5 >= n * 4) return true;
    return false;
  };
  if (mostOnOneTick([&](std::size_t i) { return answerMicros[i] - lineNeedMicros[i]; }) ||
      mostOnOneTick([&](std::size_t i) { return answerMicros[i]; }))
    return LateAnswers::kAdapterTimer;
  return LateAnswers::kSlowDevice;
}

}  // namespace veltra
