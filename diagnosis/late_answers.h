// SPDX-License-Identifier: MIT
// Why the answers of a Write came late, as far as their times tell: an
// adapter that holds what it received for its latency timer, or a device
// that takes its time.
#pragma once

#include <optional>
#include <vector>

namespace veltra {

// Who kept the answers of a Write waiting, as far as there is evidence.
enum class LateAnswers {
  kNo,            // most came within 10 ms of what the line needs
  kAdapterTimer,  // late, and an adapter's latency timer is behind it
  kSlowDevice,    // late, with no sign of a timer: the device takes its time
};

// Most answers came at least 10 ms later than the line needs for the packet
// and its answer (`lineNeedMicros`, one for each of `answerMicros`). That is
// put on an adapter's timer only with evidence: `timerMs`, the timer the
// system shows for the port, is above 1 ms (on Windows the event character
// should have let the answers pass, so late answers say it did not), or,
// where no timer is known, the answers come on a timer's ticks: four in five
// of them one or more 16 ms ticks (the factory setting) after the answer's last
// byte or after the packet was sent. A device that is merely slow, by its
// flash write time say, is spread out or off the ticks.
LateAnswers JudgeLateAnswers(const std::vector<double>& answerMicros,
                             const std::vector<double>& lineNeedMicros, std::optional<int> timerMs);

}  // namespace veltra
