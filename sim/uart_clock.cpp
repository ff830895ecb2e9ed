// SPDX-License-Identifier: MIT
#include "sim/uart_clock.h"

namespace veltra::sim {

std::vector<std::uint8_t> Misclocked(const std::vector<std::uint8_t>& bytes, unsigned tx_baud,
                                     unsigned rx_baud, bool framing_as_nul,
                                     unsigned long& framing_errors) {
  if (tx_baud == rx_baud || tx_baud == 0 || rx_baud == 0) return bytes;
  // Time in units of 1 / (2 tx_baud rx_baud) s: a sent bit lasts 2 rx_baud,
  // a read bit 2 tx_baud, and every half of a read bit is a whole number.
  const std::uint64_t sent_bit = 2ull * rx_baud, read_bit = 2ull * tx_baud;
  const std::uint64_t bits = 10ull * bytes.size();
  // The line's level in sent bit i: start 0, eight data bits LSB first,
  // stop 1, and idle (1) after the last byte.
  auto level = [&](std::uint64_t i) {
    if (i >= bits) return 1u;
    const unsigned bit = static_cast<unsigned>(i % 10);
    if (bit == 0) return 0u;
    if (bit == 9) return 1u;
    return (bytes[static_cast<std::size_t>(i / 10)] >> (bit - 1)) & 1u;
  };
  auto at = [&](std::uint64_t t) { return level(t / sent_bit); };

  std::vector<std::uint8_t> read;
  std::uint64_t t = 0;  // the receiver looks for an edge from here on
  for (;;) {
    // The next sent bit boundary at or after t where the line falls.
    std::uint64_t i = (t + sent_bit - 1) / sent_bit;
    while (i < bits && !(level(i) == 0 && (i == 0 || level(i - 1) == 1))) ++i;
    if (i >= bits) break;
    const std::uint64_t edge = i * sent_bit;
    auto sample = [&](unsigned k) { return at(edge + k * read_bit + read_bit / 2); };
    if (sample(0) != 0) {
      t = edge + 1;
      continue;
    }
    unsigned value = 0;
    for (unsigned k = 1; k <= 8; ++k) value |= sample(k) << (k - 1);
    const bool framed = sample(9) == 1;
    if (!framed) ++framing_errors;
    read.push_back(static_cast<std::uint8_t>(framed || !framing_as_nul ? value : 0));
    t = edge + 9 * read_bit + read_bit / 2;
  }
  return read;
}

}  // namespace veltra::sim
