// SPDX-License-Identifier: MIT
// Fewer, longer packets: each data packet costs the line its five header
// bytes, the device's two-byte answer and a turnaround in which the device
// writes what it got. Records that continue one another within an aligned
// window are sent as one, so that the same memory crosses the line in fewer
// exchanges.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/image.h"
#include "engine/outcome.h"

namespace veltra::job {

// The one size --packet-bytes takes: two of the common 16-byte records, and
// within what both the engine's packet and our bootloader's buffer hold.
inline constexpr std::size_t kJoinedPacketBytes = 32;

// Where a line of the joined image came from.
struct JoinedLine {
  std::size_t records = 1;      // image records in it (1: the line as it stood)
  std::size_t bytes = 0;        // its data bytes
  std::size_t largestPart = 0;  // the longest of the records it was made of
  std::size_t smallestPart = 0;
};

struct JoinedImage {
  TStringList lines;
  std::vector<JoinedLine> origin;  // one per line
};

// `image` with every run of neighbouring data records joined into one record
// where each record starts where the one before it ends, all lie in the same
// `windowBytes`-aligned window (byte addresses) and in the same area, program
// memory or EEPROM data. Records of the configuration area, records on odd
// addresses or of odd length, and every other line stay as they are; the
// order of the lines is kept. The result passes the image gate's checks or
// `error` says why not.
bool JoinRecords(const TStringList& image, std::size_t windowBytes, JoinedImage& out,
                 std::string& error);

// The cause line for a Write that failed on a joined packet: the device
// refused it, or did not answer it (a device with a smaller buffer may wait
// for bytes that never come). Empty when the failure was elsewhere.
std::string JoinedPacketCause(const JoinedImage& image, const WriteResult& result);

}  // namespace veltra::job
