// SPDX-License-Identifier: MIT
// Two UARTs at different speeds on one wire: what the receiving one makes of
// the bytes the other sends, so that a host set to the wrong speed meets
// wrong bytes and framing errors, as it would on a real line.
#pragma once

#include <cstdint>
#include <vector>

namespace veltra::sim {

// What a UART at `rx_baud` reads from `bytes` sent back to back, 8N1, by one
// at `tx_baud`. Each 1-to-0 edge it sees starts a character, sampled in the
// middle of its own bit times; a start bit that is high again by then was a
// glitch. A character whose stop bit is low is a framing error: counted in
// `framing_errors`, and read as 00 when `framing_as_nul` (a Linux terminal in
// raw mode does so), else as the bits sampled (a PIC's USART hands them on).
std::vector<std::uint8_t> Misclocked(const std::vector<std::uint8_t>& bytes, unsigned tx_baud,
                                     unsigned rx_baud, bool framing_as_nul,
                                     unsigned long& framing_errors);

}  // namespace veltra::sim
