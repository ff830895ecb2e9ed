// SPDX-License-Identifier: MIT
#include "diagnosis/write_cause.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/packet.h"
#include "protocol/bootloader_protocol.h"
#include "protocol/memory_map.h"

namespace veltra {

namespace {

constexpr std::size_t kDeviceMaxDataBytes = 64;

std::string Hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", v);
  return buf;
}

// The words the bootloader keeps for itself on the 8K parts (its reset
// jump and its code); a packet may put only 3FFF or their own value there.
bool KeptWord(unsigned w) { return w <= 0x0003 || (w >= 0x1E00 && w < kConfigStart); }

// Which of the bootloader's refusals the record itself shows; "" when it
// shows none (then the device's own words, seen only by the device, or a
// record changed on the way, are left).
std::string RefusalSeenInRecord(const std::string& record) {
  RecordFault fault{};
  if (record.size() < kRecordHeaderChars || record[0] != ':' || !CheckDataRecord(record, fault))
    return "";
  const Packet packet = BuildDataPacket(record);
  const unsigned count = packet.bytes[3];
  const unsigned w = RecordWordAddress(record);
  if (count % 2 != 0) return "the record's byte count, " + std::to_string(count) + ", is odd";
  if (count > kDeviceMaxDataBytes)
    return "the packet has " + std::to_string(count) + " data bytes, more than 64";
  if (w >= kEepromEnd) return "word " + Hex4(w) + " lies past the EEPROM (2100-21FF)";
  if (w >= kConfigStart && w < kEepromStart)
    return "word " + Hex4(w) + " is in the configuration area, which it never writes";
  if (w < kConfigStart && w + count / 2 > kConfigStart)
    return "the record runs past the end of program memory (1FFF)";
  for (unsigned k = 0; k < count / 2; ++k) {
    const unsigned value = static_cast<unsigned>(packet.bytes[5 + 2 * k] << 8) |
                           packet.bytes[6 + 2 * k];
    const unsigned at = w + k;
    if (at >= kEepromStart && value > 0x00FF)
      return "EEPROM word " + Hex4(at) + " is " + Hex4(value) + ", wider than 8 bits (above 00FF)";
    if (at < kConfigStart && value > kErasedWord)
      return "program word " + Hex4(at) + " is " + Hex4(value) +
             ", wider than 14 bits (above 3FFF)";
    if (KeptWord(at) && value != kErasedWord)
      return "word " + Hex4(at) + " is one the bootloader keeps for itself (0000-0003, " +
             "1E00-1FFF on a 16F877A), and it takes there only 3FFF or the value it holds";
  }
  return "";
}

std::string StatusInWords(std::uint8_t status, const std::string& record);

}  // namespace

std::string AnswerInWords(const WriteResult& r, const std::string& record) {
  if (r.outcome == WriteOutcome::WrongAnswer && r.neverQuiet)
    return "the device kept sending after its last answer (a device that answers everything "
           "again and again, an application running, or noise on the line), so the end "
           "command was not sent into it; write it again, and if it keeps happening, look at "
           "what the trace shows coming";
  // An E7 read after an answer that looked good, with nothing behind it: a
  // packet's status lost, or an answer the device sent twice, half of it.
  if (r.outcome == WriteOutcome::WrongAnswer && r.betweenAnswers && r.answer.size() == 1 &&
      r.answer[0] == kAnsData0)
    return "after that answer the device sent another E7 and no status followed it: an "
           "answer came twice or a status was lost, so a packet may not be stored; write it "
           "again";
  // The first byte says only that the packet came whole; its status may be
  // late (a chip still writing) or lost. Either way nothing refused it.
  if (r.outcome == WriteOutcome::WrongAnswer && !r.atEndCommand && r.answer.size() == 1 &&
      r.answer[0] == kAnsData0)
    return "the device answered E7, then nothing within 50 ms: it may still be writing, or its "
           "status was lost on the way; write it again";
  // Between answers a status may come without its E7 (read as part of an
  // answer before it): it means what it means after one.
  const bool statusAlone = r.betweenAnswers && r.answer.size() == 1;
  if (r.outcome != WriteOutcome::WrongAnswer ||
      !(statusAlone || (r.answer.size() == 2 && r.answer[0] == kAnsData0)))
    return "";
  const std::string words = StatusInWords(r.answer.back(), record);
  if (words.empty() || !r.betweenAnswers) return words;
  return "it came after an answer that looked good (a stale copy of an earlier answer, read in "
         "its place): " +
         words;
}

namespace {

std::string StatusInWords(std::uint8_t status, const std::string& record) {
  switch (status) {
    case kAnsBadSum:
      return "the device found the packet's sum wrong: bytes changed on the way (line noise, a "
             "loose contact) and nothing of it was written; write it again";
    case kAnsRefused: {
      const std::string seen = RefusalSeenInRecord(record);
      if (!seen.empty())
        return "the device refused the packet, and nothing of it was written: " + seen;
      return "the device refused the packet, and nothing of it was written: its bootloader "
             "refuses a packet on its own words, on the configuration word, with an odd byte "
             "count or with a word too wide (program above 3FFF, EEPROM above 00FF)";
    }
    case kAnsReadBack:
      return "the device read back other than it wrote: the cell may be worn; write it again, "
             "and if the same place fails again, replace the chip";
    default: return "";
  }
}

}  // namespace

std::string ExplainResult(const WriteResult& r, const TStringList* sent) {
  std::string record;
  if (sent && r.line > 0 && static_cast<std::size_t>(r.line) <= sent->size())
    record = (*sent)[static_cast<std::size_t>(r.line) - 1];
  const std::string words = AnswerInWords(r, record);
  return DescribeResult(r) + (words.empty() ? "" : ": " + words);
}

std::string PartlyWrittenLine(const WriteResult& r) {
  const bool transferBroken = r.outcome == WriteOutcome::TransferCancelled ||
                              r.outcome == WriteOutcome::NoAnswer ||
                              r.outcome == WriteOutcome::WrongAnswer ||
                              (r.outcome == WriteOutcome::DeviceGone &&
                               (r.line > 0 || r.atEndCommand)) ||
                              (r.outcome == WriteOutcome::ImageError && r.packets > 0);
  if (!transferBroken) return "";
  if (r.atEndCommand)
    return "every packet was acknowledged, but not the end: the device must be written again";
  if (r.packets > 0)
    return "the device is partly written (" + std::to_string(r.packets) +
           (r.packets == 1 ? " packet" : " packets") +
           " acknowledged): it must be written again before it is used";
  return "the device may be partly written: it must be written again before it is used";
}

}  // namespace veltra
