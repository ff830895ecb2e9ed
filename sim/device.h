// SPDX-License-Identifier: MIT
// The simulated bootloader: what it does with each byte that reaches it and
// when its answers leave. It knows nothing of the pty; the caller feeds it
// bytes stamped with the time they were read and carries out the actions it
// returns at the times they carry.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "protocol/memory_map.h"

namespace veltra::sim {

// Monotonic time, as read from std::chrono::steady_clock.
using Time = std::chrono::nanoseconds;

// The most data bytes a packet may carry: as many as our bootloader's
// receive buffer holds (BUF_SIZE in firmware/veltra-boot.asm), so that
// longer packets than the loader's own records can be tried here too.
inline constexpr unsigned kDeviceMaxDataBytes = 64;

// A packet whose bytes stop for longer than this is given up.
inline constexpr Time kPacketGap = std::chrono::milliseconds(500);
// How long the device stays up after its last end command, so that the
// loader's restart pulse finds it still there.
inline constexpr Time kLingerAfterEnd = std::chrono::milliseconds(200);
inline constexpr unsigned kDefaultLateMs = 1500;

// How long the chip takes to erase and write one 4-word flash block or one
// data-EEPROM byte (PIC16F87XA data sheet: erase/write cycle time 4 ms
// typical, 8 ms at most, for either), or no time at all.
enum class WriteTimes { Typical, Worst, Instant };
unsigned WriteMicroseconds(WriteTimes times);
const char* WriteTimesName(WriteTimes times);

// A program packet whose words lie within two flash blocks, or whose count
// is refused before anything is written, has its first answer byte sent as
// soon as it is in, as our bootloader does; every other packet has both
// bytes sent after its writes, so that the pause between them stays short.
bool EarlyFirstAnswer(unsigned word_address, unsigned count);

// Faults keyed by the number k of a data packet (1 = the first one received).
struct Faults {
  std::set<unsigned> no_answer;
  std::set<unsigned> wrong_answer;
  std::set<unsigned> half_answer;
  std::map<unsigned, unsigned> late_answer_ms;
  std::set<unsigned> extra_bytes;
  std::set<unsigned> hangup;
  bool never_hello = false;
  bool babble = false;            // every hello answered at once with a wrong byte
  bool no_end_answer = false;     // the end command goes unanswered
  bool wrong_end_answer = false;  // the end command is answered 00
};

struct DeviceConfig {
  unsigned baud = 0;       // 0: the line costs no time
  unsigned packet_us = 0;  // device time spent on each data packet
  WriteTimes write_times = WriteTimes::Typical;
  unsigned off_ms = 0;            // length of the powered-off window
  bool off_from_start = false;    // window opens at start, not at the first hello
  unsigned off_after_end_ms = 0;  // off for this long after each end command but the last
  unsigned writes = 1;            // end commands before the device stops
  unsigned hello_late_ms = 0;     // once restarted, each hello answered this much later
  unsigned reappear_ms = 0;       // after each end but the last: the port gone this long
  Faults faults;
};

// Program memory as an array; configuration and EEPROM words (word address
// 0x2000 and above) kept as the 16-bit words received, by word address.
struct Memory {
  Memory() { program.fill(kErasedWord); }
  std::array<std::uint16_t, kProgramWords> program;
  std::map<std::uint32_t, std::uint16_t> upper;
};

struct Stats {
  unsigned packets = 0;  // complete data packets, numbered k
  unsigned packets_good = 0;
  unsigned packets_bad_sum = 0;
  unsigned packets_malformed = 0;  // count above the packet limit
  unsigned packets_dropped = 0;    // given up part-way through
  unsigned long bytes_received = 0;
  unsigned long bytes_ignored_off = 0;
  unsigned long stray_bytes = 0;  // outside a packet and not a command
  unsigned hellos_answered = 0;
  unsigned hellos_ignored = 0;
  unsigned ends = 0;
  unsigned long blocks_written = 0;        // flash blocks erased and written
  unsigned long eeprom_bytes_written = 0;  // data-EEPROM bytes written
  std::vector<std::string> faults_applied;
};

struct Action {
  // Vanish: the port goes away (as a USB device that re-enumerates at its
  // restart) and comes back after the configured time.
  enum class Kind { Send, Hangup, Stop, Vanish };
  Kind kind = Kind::Send;
  Time at{};
  std::vector<std::uint8_t> bytes;  // for Send
};

class Device {
 public:
  using Log = std::function<void(Time, const std::string&)>;

  Device(const DeviceConfig& config, Time start, Log log = {});

  // One byte read from the line at `now`. Appends what has to be done, each
  // with the earliest time at which it may be done.
  void Receive(std::uint8_t byte, Time now, std::vector<Action>& out);

  // Accounts for a packet still unfinished when the device stops.
  void Close();

  const Stats& stats() const { return stats_; }
  const Memory& memory() const { return memory_; }
  // The next device on the fixture: nothing written yet.
  void EraseMemory() { memory_ = Memory(); }

 private:
  // Draining: the tail of a packet whose bytes stopped, dropped until the
  // line is quiet again, so that it is never read as commands.
  enum class State { Idle, Header, Data, Draining };

  Time ByteTime(std::size_t bytes) const;
  bool Off(Time arrival) const;
  void Answer(Time ready, std::vector<std::uint8_t> bytes, std::vector<Action>& out);
  void CompletePacket(Time arrival, std::vector<Action>& out);
  // Why the packet at hand cannot be stored as it is, or "".
  std::string Refusal(unsigned word_address, unsigned count) const;
  void Store(std::uint16_t word_address, std::size_t words);
  // What storing the packet at hand costs the chip: the flash blocks and
  // EEPROM bytes that do not already hold what it asks.
  struct Writes {
    unsigned blocks = 0, eeprom_bytes = 0;
  };
  Writes WritesNeeded(std::uint16_t word_address, std::size_t words) const;
  void Note(Time at, const std::string& text) const;

  DeviceConfig config_;
  Time start_;
  Log log_;
  Stats stats_;
  Memory memory_;

  Time rx_free_;  // when the inbound wire is next free
  Time tx_free_;  // when the outbound wire is next free
  bool off_opened_ = false;
  Time off_end_{};

  State state_ = State::Idle;
  Time last_arrival_{};
  Time drain_start_{};
  std::vector<std::uint8_t> packet_;  // W high, W low, C, S, data...
};

}  // namespace veltra::sim
