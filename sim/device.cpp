// SPDX-License-Identifier: MIT
#include "sim/device.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "protocol/bootloader_protocol.h"

namespace veltra::sim {
namespace {

// The second answer byte of a packet that was not written, as the
// bootloader firmware answers it: see "Faults and their answers" in the
// README, one table for both.
constexpr std::uint8_t kAnsBadSum = 0xE5;
constexpr std::uint8_t kAnsRefused = 0xE6;
// Draining a broken packet's tail ends at the latest this long after it
// began, so that a loader's hellos are answered in the end.
constexpr Time kMostDrain = std::chrono::seconds(2);
constexpr std::uint8_t kAnsWrong = 0x00;
constexpr std::uint8_t kExtraBytes[] = {0x55, 0xAA, 0x00};

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char buf[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%s%02X", text.empty() ? "" : " ", b);
    text += buf;
  }
  return text.empty() ? "nothing" : text;
}

__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
  char buf[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

}  // namespace

unsigned WriteMicroseconds(WriteTimes times) {
  switch (times) {
    case WriteTimes::Typical: return 4000;
    case WriteTimes::Worst: return 8000;
    case WriteTimes::Instant: return 0;
  }
  return 0;
}

const char* WriteTimesName(WriteTimes times) {
  switch (times) {
    case WriteTimes::Typical: return "typical";
    case WriteTimes::Worst: return "worst";
    case WriteTimes::Instant: return "instant";
  }
  return "?";
}

bool EarlyFirstAnswer(unsigned word_address, unsigned count) {
  if (word_address >> 8 == kEepromStart >> 8) return false;
  // 2 x (W mod 4) + C, in the bootloader's 8 bits.
  return ((2 * (word_address % 4) + count) & 0xFF) <= 16;
}

Device::Device(const DeviceConfig& config, Time start, Log log)
    : config_(config), start_(start), log_(std::move(log)), rx_free_(start), tx_free_(start) {
  if (config_.off_ms > 0 && config_.off_from_start) {
    off_opened_ = true;
    off_end_ = start_ + std::chrono::milliseconds(config_.off_ms);
  }
}

Time Device::ByteTime(std::size_t bytes) const {
  if (config_.baud == 0) return Time{0};
  // Ten bit times per byte: start bit, eight data bits, stop bit.
  return Time{static_cast<std::int64_t>(bytes * 10ULL * 1'000'000'000ULL / config_.baud)};
}

bool Device::Off(Time arrival) const { return off_opened_ && arrival < off_end_; }

void Device::Note(Time at, const std::string& text) const {
  if (log_) log_(at - start_, text);
}

void Device::Answer(Time ready, std::vector<std::uint8_t> bytes, std::vector<Action>& out) {
  // The device answers its requests in order: an answer waits for the
  // outbound wire, and then for its own bytes to cross it.
  Time sent = std::max(ready, tx_free_) + ByteTime(bytes.size());
  tx_free_ = sent;
  Note(sent, "answer " + Hex(bytes));
  out.push_back(Action{Action::Kind::Send, sent, std::move(bytes)});
}

void Device::Receive(std::uint8_t byte, Time now, std::vector<Action>& out) {
  ++stats_.bytes_received;
  Time arrival = std::max(now, rx_free_) + ByteTime(1);
  rx_free_ = arrival;

  const Time gap = arrival - last_arrival_;
  last_arrival_ = arrival;
  if (state_ == State::Draining) {
    if (gap <= kPacketGap && arrival - drain_start_ < kMostDrain) {
      ++stats_.stray_bytes;
      return;
    }
    state_ = State::Idle;
  } else if (state_ != State::Idle && gap > kPacketGap) {
    ++stats_.packets_dropped;
    Note(arrival, Format("data packet dropped after %u bytes: the line went quiet",
                         static_cast<unsigned>(packet_.size() + 1)));
    // A byte soon after the gap is the packet's tail; one after a second
    // quiet gap begins anew.
    state_ = State::Idle;
    if (gap <= 2 * kPacketGap) {
      state_ = State::Draining;
      drain_start_ = arrival;
      ++stats_.stray_bytes;
      Note(arrival, "the rest of the broken packet is dropped until the line is quiet");
      return;
    }
  }

  if (state_ != State::Idle) {
    packet_.push_back(byte);
    if (packet_.size() >= 4 && packet_.size() == 4u + packet_[2]) {
      state_ = State::Idle;
      CompletePacket(arrival, out);
    }
    return;
  }

  if (byte == kCmdHello && !off_opened_ && config_.off_ms > 0) {
    off_opened_ = true;
    off_end_ = arrival + std::chrono::milliseconds(config_.off_ms);
    Note(arrival, Format("first hello: device off for %u ms", config_.off_ms));
  }
  if (Off(arrival)) {
    // Powered down: nothing that reaches it is heard.
    ++stats_.bytes_ignored_off;
    if (byte == kCmdHello) {
      ++stats_.hellos_ignored;
      Note(arrival, "hello ignored: device off");
    }
    return;
  }

  switch (byte) {
    case kCmdHello:
      if (config_.faults.never_hello) {
        ++stats_.hellos_ignored;
        Note(arrival, "hello ignored: never-hello");
        return;
      }
      if (config_.faults.babble) {
        ++stats_.hellos_ignored;
        Note(arrival, "hello babbled at");
        Answer(arrival, {kAnsWrong}, out);
        return;
      }
      ++stats_.hellos_answered;
      Note(arrival, "hello");
      // Late only once restarted: a Write's own hello wait would otherwise
      // meet the answers to its earlier hellos in the middle of its transfer.
      Answer(arrival + std::chrono::milliseconds(stats_.ends > 0 ? config_.hello_late_ms : 0),
             {kAnsHello}, out);
      return;
    case kCmdData:
      state_ = State::Header;
      packet_.clear();
      return;
    case kCmdEnd:
      ++stats_.ends;
      Note(arrival, Format("end command %u of %u", stats_.ends, config_.writes));
      if (config_.faults.no_end_answer) {
        stats_.faults_applied.push_back(Format("no-end-answer@%u", stats_.ends));
        Note(arrival, "fault no-end-answer");
      } else if (config_.faults.wrong_end_answer) {
        stats_.faults_applied.push_back(Format("wrong-end-answer@%u", stats_.ends));
        Note(arrival, "fault wrong-end-answer");
        Answer(arrival, {kAnsWrong}, out);
      } else {
        Answer(arrival, {kAnsEnd}, out);
      }
      if (config_.off_after_end_ms > 0 && stats_.ends < config_.writes) {
        // Switched off after its restart, and the next device switched on.
        off_opened_ = true;
        off_end_ = arrival + std::chrono::milliseconds(config_.off_after_end_ms);
        Note(arrival, Format("device off for %u ms, then the next one", config_.off_after_end_ms));
      }
      if (stats_.ends == config_.writes) {
        out.push_back(Action{Action::Kind::Stop, tx_free_ + kLingerAfterEnd, {}});
      } else if (config_.reappear_ms > 0) {
        out.push_back(Action{Action::Kind::Vanish, tx_free_ + kLingerAfterEnd, {}});
      }
      return;
    default:
      ++stats_.stray_bytes;
      Note(arrival, Format("stray byte %02X ignored", static_cast<unsigned>(byte)));
      return;
  }
}

void Device::CompletePacket(Time arrival, std::vector<Action>& out) {
  const unsigned k = ++stats_.packets;
  const unsigned word_address = packet_[0] * 256u + packet_[1];
  const unsigned count = packet_[2];
  const unsigned sum = packet_[3];
  unsigned actual = 0;
  for (std::size_t i = 4; i < packet_.size(); ++i) actual += packet_[i];
  actual &= 0xFF;

  std::vector<std::uint8_t> answer{kAnsData0, kAnsData1};
  std::string verdict;
  bool good = false;
  const std::string refused = Refusal(word_address, count);
  if (count > kDeviceMaxDataBytes) {
    ++stats_.packets_malformed;
    answer[1] = kAnsRefused;
    verdict = Format("malformed: count %u is above %u", count, kDeviceMaxDataBytes);
  } else if (actual != sum) {
    ++stats_.packets_bad_sum;
    answer[1] = kAnsBadSum;
    verdict = Format("bad sum %02X, the data sum to %02X", sum, actual);
  } else if (!refused.empty()) {
    ++stats_.packets_malformed;
    answer[1] = kAnsRefused;
    verdict = "refused: " + refused;
  } else {
    ++stats_.packets_good;
    good = true;
    verdict = "good";
  }
  Note(arrival, Format("data packet %u: W=%04X C=%u ", k, word_address, count) + verdict);

  const Faults& faults = config_.faults;
  auto applied = [&](const std::string& name) {
    stats_.faults_applied.push_back(name + Format("@%u", k));
    Note(arrival, "fault " + name);
  };
  if (faults.hangup.count(k)) {
    applied("hangup");
    out.push_back(Action{Action::Kind::Hangup, arrival, {}});
    return;
  }
  Writes writes;
  if (good) {
    writes = WritesNeeded(static_cast<std::uint16_t>(word_address), count / 2);
    stats_.blocks_written += writes.blocks;
    stats_.eeprom_bytes_written += writes.eeprom_bytes;
    Store(static_cast<std::uint16_t>(word_address), count / 2);
  }
  if (faults.no_answer.count(k)) {
    applied("no-answer");
    return;
  }
  const auto write_us = static_cast<std::int64_t>(WriteMicroseconds(config_.write_times)) *
                        (writes.blocks + writes.eeprom_bytes);
  if (writes.blocks + writes.eeprom_bytes > 0)
    Note(arrival, Format("writes %u block(s), %u EEPROM byte(s): %lld us", writes.blocks,
                         writes.eeprom_bytes, static_cast<long long>(write_us)));
  Time ready = arrival + std::chrono::microseconds(config_.packet_us + write_us);
  bool faulted = false;
  if (faults.wrong_answer.count(k)) {
    applied("wrong-answer");
    answer[1] = kAnsWrong;
    faulted = true;
  }
  if (faults.half_answer.count(k)) {
    applied("half-answer");
    answer.resize(1);
    faulted = true;
  }
  if (faults.extra_bytes.count(k)) {
    applied("extra-bytes");
    answer.insert(answer.end(), std::begin(kExtraBytes), std::end(kExtraBytes));
    faulted = true;
  }
  if (auto late = faults.late_answer_ms.find(k); late != faults.late_answer_ms.end()) {
    applied("late-answer");
    ready = std::max(ready, arrival + std::chrono::milliseconds(late->second));
    faulted = true;
  }
  // A fault's answer goes whole, as it always has; a plain one in the
  // bootloader's order.
  if (!faulted && EarlyFirstAnswer(word_address, count)) {
    Answer(arrival, {answer[0]}, out);
    Answer(ready, {answer[1]}, out);
    return;
  }
  Answer(ready, std::move(answer), out);
}

std::string Device::Refusal(unsigned word_address, unsigned count) const {
  // What the chip could not store as given, and so refuses whole.
  if (count % 2 != 0) return Format("odd count %u", count);
  const unsigned words = count / 2;
  const unsigned end = word_address + words;
  const bool program = end <= kProgramWords;
  const bool eeprom = word_address >= kEepromStart && end <= kEepromEnd;
  if (words > 0 && !program && !eeprom)
    return Format("words %04X-%04X are not all program memory or all EEPROM", word_address,
                  end - 1);
  for (unsigned i = 0; i < words; ++i) {
    const unsigned value = packet_[4 + 2 * i] << 8 | packet_[5 + 2 * i];
    if (program && value > 0x3FFF) return Format("program word %04X above 3FFF", value);
    if (eeprom && value > 0x00FF) return Format("EEPROM word %04X above 00FF", value);
  }
  return "";
}

Device::Writes Device::WritesNeeded(std::uint16_t word_address, std::size_t words) const {
  Writes w;
  long last_block = -1;
  for (std::size_t i = 0; i < words; ++i) {
    const std::uint32_t a = word_address + static_cast<std::uint32_t>(i);
    const auto value = static_cast<std::uint16_t>(packet_[4 + 2 * i] << 8 | packet_[5 + 2 * i]);
    if (a < kProgramWords) {
      if (memory_.program[a] == value || static_cast<long>(a / 4) == last_block) continue;
      last_block = static_cast<long>(a / 4);
      ++w.blocks;
    } else {
      const auto stored = memory_.upper.find(a);
      // An erased EEPROM byte reads FF.
      const std::uint16_t old = stored == memory_.upper.end() ? 0x00FF : stored->second;
      if ((old & 0xFF) != (value & 0xFF)) ++w.eeprom_bytes;
    }
  }
  return w;
}

void Device::Store(std::uint16_t word_address, std::size_t words) {
  for (std::size_t i = 0; i < words; ++i) {
    const std::uint32_t w = word_address + static_cast<std::uint32_t>(i);
    const auto value = static_cast<std::uint16_t>(packet_[4 + 2 * i] << 8 | packet_[5 + 2 * i]);
    if (w < kProgramWords) {
      memory_.program[w] = value;
    } else {
      memory_.upper[w] = value;
    }
  }
}

void Device::Close() {
  if (state_ != State::Idle) {
    ++stats_.packets_dropped;
    state_ = State::Idle;
  }
}

}  // namespace veltra::sim
