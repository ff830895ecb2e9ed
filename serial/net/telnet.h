// SPDX-License-Identifier: MIT
// The Telnet side of a network port, without a socket: what the server sends
// is taken apart here into data bytes, option changes and COM-PORT-OPTION
// answers, and what the client says is encoded here. The caller moves the
// bytes and keeps the time; so a test or a fuzzer can feed any stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <vector>

#include "platform/clock.h"

namespace veltra {

// Telnet and COM-PORT-OPTION codes.
namespace telnet {
inline constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251,
                              kSb = 250, kNop = 241, kSe = 240;
inline constexpr std::uint8_t kBinary = 0, kEcho = 1, kSuppressGoAhead = 3, kComPort = 44;
// Client to server; the server answers with the same code plus 100.
inline constexpr std::uint8_t kSignature = 0, kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3,
                              kSetStopSize = 4, kSetControl = 5, kNotifyLineState = 6,
                              kNotifyModemState = 7, kFlowSuspend = 8, kFlowResume = 9,
                              kPurgeData = 12;
inline constexpr std::uint8_t kServerOffset = 100;
// SET-CONTROL values.
inline constexpr std::uint8_t kNoFlowControl = 1, kXonXoff = 2, kHardwareFlow = 3, kDtrState = 7,
                              kDtrOn = 8, kDtrOff = 9, kRtsOn = 11, kRtsOff = 12, kRtsState = 13;
// PURGE-DATA values.
inline constexpr std::uint8_t kPurgeReceive = 1, kPurgeTransmit = 2, kPurgeBoth = 3;

using Bytes = std::vector<std::uint8_t>;

// IAC SB COM-PORT-OPTION command value... IAC SE, an IAC in the value doubled.
Bytes EncodeCommand(std::uint8_t command, const Bytes& value);
// Data bytes as they go on the connection: 0xFF doubled when `escape`.
void EncodeData(const std::uint8_t* data, std::size_t count, bool escape, Bytes& out);

class Codec {
 public:
  // Without `rfc2217` every byte is data and nothing is negotiated.
  explicit Codec(bool rfc2217) : rfc2217_(rfc2217) {}

  // Takes apart what the server sent at `now`: data bytes are appended to
  // `data` (unless a purge drops them); whatever must be answered goes to
  // the replies.
  void Take(const std::uint8_t* bytes, std::size_t count, Clock::time_point now, Bytes& data);
  // What must go out to the server now (answers to its option requests).
  Bytes TakeReplies();

  // Negotiation: the offer to send first, and how the server took it.
  Bytes Offer();
  bool Settled() const;
  bool ComPortRefused() const { return ourComPort_.refused; }
  bool BinaryRefused() const { return ourBinary_.refused || theirBinary_.refused; }

  // The COM-PORT-OPTION commands the server has answered (their client
  // codes), and the SET-CONTROL values it answered with.
  const std::set<std::uint8_t>& Answered() const { return answered_; }
  const std::set<std::uint8_t>& ControlAnswers() const { return controlAnswers_; }
  std::uint64_t ControlAnswerCount() const { return controlAnswerCount_; }
  std::uint8_t LastControlAnswer() const { return lastControlAnswer_; }
  // The last answer to SET-BAUDRATE .. SET-STOPSIZE (by client code).
  const std::optional<Bytes>& SettingAnswer(std::uint8_t command) const {
    return settingAnswer_[command];
  }
  void ForgetSettingAnswer(std::uint8_t command) { settingAnswer_[command].reset(); }

  // A PURGE-DATA has gone out at `now` (`rx`: it purges what comes in).
  // Bytes that come before the next data goes out are held back, up to the
  // server's answer (then they are dropped) or `boundMs` (then they count
  // after all, and the server is taken to be one that leaves purges
  // unanswered: later purges hold nothing back until it answers one again).
  // Every purge has a bound of its own, which no later purge moves on.
  void PurgeSent(bool rx, Clock::time_point now, int boundMs);
  // Data has gone out to the server: what comes from now on may answer it
  // and is held back no more (see the rule at Settle in telnet.cpp).
  void DataSent() { dataSincePurge_ = true; }
  // Gives up the purges whose bound has passed by `now`; what they held
  // back goes to `data`.
  void Expire(Clock::time_point now, Bytes& data);
  // When the next purge is given up; kNoDeadline when none waits.
  Clock::time_point NextBound() const;
  // A purge sent is still waiting for its answer (and has a bound).
  bool PurgePending() const { return !pendingPurges_.empty(); }
  std::uint64_t PurgeAnswers() const { return purgeAnswers_; }
  // Answers that found no purge waiting: doubled, unasked for, or come
  // after their purge was given up.
  std::uint64_t SurplusPurgeAnswers() const { return surplusPurgeAnswers_; }
  bool PurgesUnanswered() const { return purgeUnanswered_; }

  // The server has stopped binary transmission one way or the other since
  // the negotiation settled it (each direction it stopped is asked for
  // again, every time it stops it).
  bool BinaryLost() const;
  const char* BinaryLostText() const;

 private:
  void OnOption(std::uint8_t verb, std::uint8_t option);
  void OnSubnegotiation();
  void Settle();
  bool Dropping() const;

  bool rfc2217_;
  Bytes replies_;

  enum class In { Data, Iac, Verb, Sub, SubIac };
  In in_ = In::Data;
  std::uint8_t verb_ = 0;
  Bytes sub_;

  // Option states: what we asked for or agreed to, and what was settled.
  struct Option {
    bool asked = false;    // we sent WILL (ours) or DO (theirs) and wait
    bool enabled = false;  // agreed
    bool refused = false;  // the other side said no
  };
  Option ourBinary_, theirBinary_, ourComPort_, ourSga_, theirSga_;

  std::set<std::uint8_t> answered_;
  std::set<std::uint8_t> controlAnswers_;
  std::uint64_t controlAnswerCount_ = 0;
  std::uint8_t lastControlAnswer_ = 0;
  std::optional<Bytes> settingAnswer_[5];  // by command code 1..4

  // Purges whose answer is still to come, oldest first, and what came in
  // while one of them that purges the input waits, before data went out.
  struct Purge {
    bool rx;
    Clock::time_point bound;
  };
  std::deque<Purge> pendingPurges_;
  Bytes held_;
  bool dataSincePurge_ = false;
  std::uint64_t purgeAnswers_ = 0;
  std::uint64_t surplusPurgeAnswers_ = 0;
  bool purgeUnanswered_ = false;

  bool negotiated_ = false;  // BINARY and COM-PORT-OPTION were settled
  std::uint8_t lostBy_ = 0;  // the verb that ended binary transmission
};

}  // namespace telnet
}  // namespace veltra
