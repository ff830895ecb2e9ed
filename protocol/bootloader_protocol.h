// SPDX-License-Identifier: MIT
// The bytes the loader and the device's bootloader exchange on the line: the
// one place both ends (the engine and the simulated device) take them from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltra {

inline constexpr std::uint8_t kCmdHello = 0xEA;
inline constexpr std::uint8_t kAnsHello = 0xEB;
inline constexpr std::uint8_t kCmdData = 0xE3;
inline constexpr std::uint8_t kAnsData0 = 0xE7;
inline constexpr std::uint8_t kAnsData1 = 0xE4;
inline constexpr std::uint8_t kCmdEnd = 0xED;
inline constexpr std::uint8_t kAnsEnd = 0xE4;
// The status bytes our bootloader refuses a packet with, after its E7: the
// sum was wrong, the packet was refused, the read-back differed. Nothing of
// such a packet is stored.
inline constexpr std::uint8_t kAnsBadSum = 0xE5;
inline constexpr std::uint8_t kAnsRefused = 0xE6;
inline constexpr std::uint8_t kAnsReadBack = 0xE8;

// The bootloader's receive buffer: command, W high, W low, count, sum, data.
inline constexpr std::size_t kTxBufSize = 41;
inline constexpr std::size_t kMaxDataBytes = kTxBufSize - 5;  // 36

}  // namespace veltra
