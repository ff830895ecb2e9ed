// SPDX-License-Identifier: MIT
#include "serial/net/telnet.h"

#include <algorithm>

#include "serial/read_rule.h"

namespace veltra::telnet {

namespace {
constexpr std::size_t kLongestSubnegotiation = 1024;
}  // namespace

Bytes EncodeCommand(std::uint8_t command, const Bytes& value) {
  Bytes out{kIac, kSb, kComPort, command};
  EncodeData(value.data(), value.size(), true, out);
  out.push_back(kIac);
  out.push_back(kSe);
  return out;
}

void EncodeData(const std::uint8_t* data, std::size_t count, bool escape, Bytes& out) {
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(data[i]);
    if (escape && data[i] == kIac) out.push_back(kIac);
  }
}

Bytes Codec::TakeReplies() {
  Bytes out;
  out.swap(replies_);
  return out;
}

Bytes Codec::Offer() {
  ourBinary_.asked = theirBinary_.asked = ourComPort_.asked = true;
  ourSga_.asked = theirSga_.asked = true;
  return {kIac, kWill, kBinary,          kIac, kDo, kBinary,         kIac, kWill, kComPort,
          kIac, kWill, kSuppressGoAhead, kIac, kDo, kSuppressGoAhead};
}

bool Codec::Settled() const {
  return ourComPort_.refused || ourBinary_.refused || theirBinary_.refused ||
         (ourComPort_.enabled && ourBinary_.enabled && theirBinary_.enabled);
}

bool Codec::Dropping() const {
  return !dataSincePurge_ && std::any_of(pendingPurges_.begin(), pendingPurges_.end(),
                                         [](const Purge& p) { return p.rx; });
}

void Codec::Take(const std::uint8_t* bytes, std::size_t count, Clock::time_point now, Bytes& data) {
  Expire(now, data);
  // Held back per byte, since the purge's answer may come in the same read.
  auto keep = [&](std::uint8_t b) { (Dropping() ? held_ : data).push_back(b); };
  if (!rfc2217_) {
    data.insert(data.end(), bytes, bytes + count);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t b = bytes[i];
    switch (in_) {
      case In::Data:
        if (b == kIac)
          in_ = In::Iac;
        else
          keep(b);
        break;
      case In::Iac:
        if (b == kIac) {
          keep(b);
          in_ = In::Data;
        } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
          verb_ = b;
          in_ = In::Verb;
        } else if (b == kSb) {
          sub_.clear();
          in_ = In::Sub;
        } else {
          in_ = In::Data;  // NOP, GA, DM, ...: nothing to do
        }
        break;
      case In::Verb:
        OnOption(verb_, b);
        in_ = In::Data;
        break;
      case In::Sub:
        if (b == kIac)
          in_ = In::SubIac;
        else if (sub_.size() < kLongestSubnegotiation)
          sub_.push_back(b);
        break;
      case In::SubIac:
        if (b == kIac) {
          if (sub_.size() < kLongestSubnegotiation) sub_.push_back(b);
          in_ = In::Sub;
        } else if (b == kSe) {
          OnSubnegotiation();
          in_ = In::Data;
        } else {
          // An unterminated sub-negotiation: close it and read the command.
          OnSubnegotiation();
          in_ = In::Iac;
          --i;
        }
        break;
    }
  }
}

void Codec::OnOption(std::uint8_t verb, std::uint8_t option) {
  const auto reply = [&](std::uint8_t v) { replies_.insert(replies_.end(), {kIac, v, option}); };
  const bool ours = verb == kDo || verb == kDont;
  Option* state = nullptr;
  if (option == kBinary) state = ours ? &ourBinary_ : &theirBinary_;
  if (option == kComPort && ours) state = &ourComPort_;
  if (option == kSuppressGoAhead) state = ours ? &ourSga_ : &theirSga_;
  if (!state) {
    // Nothing else is wanted either way (the server's echo included).
    if (verb == kWill) reply(kDont);
    if (verb == kDo) reply(kWont);
    return;
  }
  if (verb == kWill || verb == kDo) {
    if (!state->enabled) {
      state->enabled = true;
      if (!state->asked) reply(verb == kWill ? kDo : kWill);
    }
    state->asked = false;
    state->refused = false;
  } else {
    if (state->asked) state->refused = true;
    if (state->enabled) reply(verb == kWont ? kDont : kWont);
    // A direction the server stops on its own is asked for again, each
    // direction and each time; one that it stops in answer to that request
    // is a refusal and is not asked again, so no two sides loop.
    const bool lost = state->enabled && option == kBinary && negotiated_;
    state->enabled = false;
    state->asked = false;
    if (lost) {
      lostBy_ = verb;
      state->asked = true;
      reply(verb == kWont ? kDo : kWill);
    }
  }
  if (!negotiated_ && ourComPort_.enabled && ourBinary_.enabled && theirBinary_.enabled)
    negotiated_ = true;
}

void Codec::OnSubnegotiation() {
  if (sub_.size() < 2 || sub_[0] != kComPort || sub_[1] < kServerOffset) return;
  const std::uint8_t command = sub_[1] - kServerOffset;
  const Bytes value(sub_.begin() + 2, sub_.end());
  // NOTIFY-LINESTATE and NOTIFY-MODEMSTATE come whenever the server likes;
  // they are no answer to anything asked here.
  if (command == kNotifyLineState || command == kNotifyModemState) return;
  answered_.insert(command);
  if (command >= kSetBaudRate && command <= kSetStopSize) settingAnswer_[command] = value;
  if (command == kSetControl && !value.empty()) {
    controlAnswers_.insert(value[0]);
    lastControlAnswer_ = value[0];
    ++controlAnswerCount_;
  }
  if (command == kPurgeData) Settle();
}

// Which purge an answer belongs to. The server works through what it is
// sent in order, so its true answers come in the order of the purges; but an
// answer names no purge, and a server may answer one twice, send one
// unasked, answer late or not at all. The rule:
// - An answer settles the oldest purge still waiting, never more. At a long
//   round trip several purges are on their way at once (an exchange sends
//   one after its read and one before the next packet; the hello wait one a
//   pass), and the answer to an earlier one says nothing about a later one:
//   settling them all let an earlier hello's answer through as the answer
//   to the first packet.
// - An answer with no purge waiting is surplus (doubled, unasked, or come
//   after its purge was given up) and settles nothing. One that comes early
//   for a later purge settles it too soon: bytes that were stale then count,
//   which can make a Write fail as a wrong answer but never lose an answer.
// - Bytes are held back only until data goes out after the purge. What comes
//   after that may be the answer to it, and an answer is never dropped as
//   stale: a late purge answer (after the device's answer) or a surplus one
//   would otherwise throw away a refusal, and the stale answer read in its
//   place made a false success. What came before the data went out cannot
//   answer it, and is dropped once no purge of the input waits any more.
void Codec::Settle() {
  ++purgeAnswers_;
  purgeUnanswered_ = false;
  if (pendingPurges_.empty()) {
    ++surplusPurgeAnswers_;
    return;
  }
  pendingPurges_.pop_front();
  if (std::none_of(pendingPurges_.begin(), pendingPurges_.end(),
                   [](const Purge& p) { return p.rx; }))
    held_.clear();
}

void Codec::PurgeSent(bool rx, Clock::time_point now, int boundMs) {
  if (rx) {
    held_.clear();
    dataSincePurge_ = false;
  }
  if (purgeUnanswered_) return;
  pendingPurges_.push_back({rx, After(now, static_cast<std::uint64_t>(boundMs))});
}

void Codec::Expire(Clock::time_point now, Bytes& data) {
  bool gaveUp = false;
  while (!pendingPurges_.empty() && now >= pendingPurges_.front().bound) {
    pendingPurges_.pop_front();
    gaveUp = true;
  }
  if (!gaveUp) return;
  purgeUnanswered_ = true;
  // The purges after it are given up with it: a server that left one
  // unanswered is not waited for again until it answers one.
  pendingPurges_.clear();
  data.insert(data.end(), held_.begin(), held_.end());
  held_.clear();
}

Clock::time_point Codec::NextBound() const {
  return pendingPurges_.empty() ? kNoDeadline : pendingPurges_.front().bound;
}

bool Codec::BinaryLost() const {
  return negotiated_ && !(ourBinary_.enabled && theirBinary_.enabled);
}

const char* Codec::BinaryLostText() const {
  return lostBy_ == kDont ? "the server stopped binary transmission (DONT BINARY)"
                          : "the server stopped binary transmission (WONT BINARY)";
}

}  // namespace veltra::telnet
