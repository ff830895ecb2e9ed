// SPDX-License-Identifier: MIT
#include "engine/reply_judge.h"

#include "protocol/bootloader_protocol.h"

namespace veltra {

void ReplyJudge::Refuse(std::vector<std::uint8_t> bytes) {
  if (refusal_.empty()) refusal_ = std::move(bytes);
}

void ReplyJudge::Take(const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t b = bytes[i];
    if (afterFirst_) {
      afterFirst_ = false;
      // A first answer byte is the packet's "came whole"; only the good
      // status may follow it. A second E7 leaves the first without one.
      if (b != kAnsData1) Refuse({kAnsData0, b});
      if (b == kAnsData0) afterFirst_ = true;
      continue;
    }
    if (b == kAnsData0)
      afterFirst_ = true;
    else if (b == kAnsBadSum || b == kAnsRefused || b == kAnsReadBack)
      Refuse({b});
  }
}

void ReplyJudge::LineQuiet() {
  if (afterFirst_) Refuse({kAnsData0});
  afterFirst_ = false;
}

}  // namespace veltra
