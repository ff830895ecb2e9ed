// SPDX-License-Identifier: MIT
// What the device has said since it answered the hello, judged byte by byte
// in the order the bytes came, whether they were read as an answer or
// between answers: a stale copy of a good answer is harmless, a refusal is
// never harmless, wherever it lands: an E7 followed by anything but E4, or
// a refusing status (E5, E6, E8) met alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veltra {

class ReplyJudge {
 public:
  // Every received byte passes through here exactly once, in order.
  void Take(const std::uint8_t* bytes, std::size_t count);
  // Nothing more is coming (the line stayed quiet), or the next request is
  // about to go out: an E7 still waiting for its status has lost it. Taken
  // with the next answer's first byte it would look like a good answer.
  void LineQuiet();
  // The first refusal seen, as its bytes (E7 and the status, or the code
  // alone, or a lone E7); empty while there is none.
  bool Refused() const { return !refusal_.empty(); }
  const std::vector<std::uint8_t>& Refusal() const { return refusal_; }
  void Reset() { *this = ReplyJudge{}; }

 private:
  void Refuse(std::vector<std::uint8_t> bytes);
  bool afterFirst_ = false;
  std::vector<std::uint8_t> refusal_;
};

}  // namespace veltra
