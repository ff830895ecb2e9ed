// SPDX-License-Identifier: MIT
// Any text through the command line's image check. Besides the sanitizers'
// own findings it aborts when an accepted image would not go to the device
// as it stands: a line the engine would refuse or send wrongly, or records
// that do not read back to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/packet.h"
#include "hex/intel_hex.h"
#include "job/image_gate.h"

using namespace veltra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  job::CheckedImage image;
  hex::Fault fault;
  if (!job::CheckImageText(text, image, fault)) {
    if (fault.line == 0 || fault.reason.empty() || !image.lines.empty()) std::abort();
    return 0;
  }
  // Exactly one end record, and it is the last line: the line the engine's
  // walk never looks at.
  if (image.lines.empty() || image.lines.back().substr(7, 2) != "01") std::abort();
  std::size_t data_records = 0;
  for (std::size_t i = 0; i + 1 < image.lines.size(); ++i) {
    const std::string& line = image.lines[i];
    if (line.size() < kRecordHeaderChars || line[0] != ':') std::abort();
    const std::string_view type(line.data() + 7, 2);
    if (type == "01") std::abort();
    if (type != "00") continue;
    ++data_records;
    if (RecordFault why; !CheckDataRecord(line, why)) std::abort();
    const Packet packet = BuildDataPacket(line);
    if (packet.size > kTxBufSize || packet.size != 5u + packet.bytes[3]) std::abort();
    if (RecordWordAddress(line) >= kEepromEnd) std::abort();
  }
  if (data_records != image.dataRecords) std::abort();
  // What the engine is handed reads back, strictly, as the same check's pass.
  std::string again;
  for (const std::string& line : image.lines) again += line + "\n";
  job::CheckedImage second;
  if (!job::CheckImageText(again, second, fault) || second.lines != image.lines) std::abort();
  return 0;
}
