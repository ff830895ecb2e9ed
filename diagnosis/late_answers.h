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
// where no timer is known, the answers come on a timer's ticks. A timer
// sends what it holds on its ticks, so the answer times, counted from the
// packet's send or from its last byte on the line (`packetMicros`), lie two
// in three in one narrow band at whole 16 ms ticks (the factory setting),
// and at two or more different numbers of ticks. Answers that all come at
// one fixed delay are a device that takes that long (its flash write time,
// say), even where the delay happens to be a tick: one delay alone does not
// tell the two apart. Over the network (`network`) no adapter timer of the
// far side can be seen: late answers are the server's or the device's.
// `arrivalGapMicros`, where given, is for each answer the time since the
// answer before it arrived (negative: none came before): a busy host that
// sends a packet late after the tick that brought the last answer moves
// every time counted from the send off the ticks, but not these.
LateAnswers JudgeLateAnswers(const std::vector<double>& answerMicros,
                             const std::vector<double>& lineNeedMicros,
                             const std::vector<double>& packetMicros, std::optional<int> timerMs,
                             bool network = false,
                             const std::vector<double>& arrivalGapMicros = {});

}  // namespace veltra
