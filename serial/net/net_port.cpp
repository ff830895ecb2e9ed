// SPDX-License-Identifier: MIT
#include "serial/net/net_port.h"

#include <algorithm>
#include <climits>
#include <thread>

#include "platform/clock.h"
#include "serial/read_rule.h"

namespace veltra {

namespace {

constexpr Clock::time_point kNever = kNoDeadline;

int MsUntil(Clock::time_point deadline) {
  if (deadline == kNever) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// The connection is gone. Answer no sooner than the call would have ended on
// its own, as a local port that went away does.
bool Gone(Clock::time_point deadline) {
  if (deadline != kNever) std::this_thread::sleep_until(deadline);
  return false;
}

}  // namespace

NetPort::NetPort(const SocketApi& api, SocketHandle socket, bool rfc2217, std::string endpoint)
    : api_(api),
      socket_(socket),
      rfc2217_(rfc2217),
      endpoint_(std::move(endpoint)),
      codec_(rfc2217) {}

NetPort::~NetPort() { Drop(); }

void NetPort::Drop() {
  if (socket_ != kNoSocket && lostReason_.empty()) lostReason_ = "the server closed the connection";
  if (socket_ != kNoSocket) api_.Close(socket_);
  socket_ = kNoSocket;
  dropped_ = true;
}

std::size_t NetPort::SendRaw(const std::uint8_t* bytes, std::size_t count,
                             Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < count && !dropped_) {
    bool wouldBlock = false;
    const long n = api_.Send(socket_, bytes + sent, count - sent, wouldBlock);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && !wouldBlock) {
      Drop();
      break;
    }
    const int r = api_.Wait(socket_, true, MsUntil(deadline));
    if (r == 0) break;  // timed out
    if (r < 0) Drop();
  }
  return sent;
}

void NetPort::SendCommand(std::uint8_t command, const std::vector<std::uint8_t>& value) {
  const telnet::Bytes out = telnet::EncodeCommand(command, value);
  // A command is a few bytes: the socket's buffer takes them at once unless
  // the server has stopped reading, and then a second is long enough.
  SendRaw(out.data(), out.size(), After(Clock::now(), 1000));
}

bool NetPort::Pump(Clock::time_point deadline) {
  if (dropped_) return false;
  const int r = api_.Wait(socket_, false, MsUntil(deadline));
  if (r == 0) return false;
  if (r < 0) {
    Drop();
    return false;
  }
  std::uint8_t buffer[4096];
  bool wouldBlock = false;
  const long n = api_.Receive(socket_, buffer, sizeof buffer, wouldBlock);
  if (n > 0) {
    Take(buffer, static_cast<std::size_t>(n));
    return true;
  }
  if (n == 0 || !wouldBlock) Drop();
  return false;
}

template <typename Done>
bool NetPort::PumpUntil(Clock::time_point deadline, Done done) {
  while (!done()) {
    if (dropped_ || Clock::now() >= deadline) return done();
    Pump(deadline);
  }
  return true;
}

void NetPort::Take(const std::uint8_t* bytes, std::size_t count) {
  if (head_ > 0 && head_ == data_.size()) {
    data_.clear();
    head_ = 0;
  }
  codec_.Take(bytes, count, Clock::now(), data_);
  const telnet::Bytes replies = codec_.TakeReplies();
  if (!replies.empty()) SendRaw(replies.data(), replies.size(), After(Clock::now(), 1000));
}

bool NetPort::Negotiate(int timeoutMs, std::string& error) {
  const telnet::Bytes hello = codec_.Offer();
  SendRaw(hello.data(), hello.size(), After(Clock::now(), timeoutMs));
  const auto settled = [&] { return codec_.Settled(); };
  PumpUntil(After(Clock::now(), static_cast<std::uint64_t>(timeoutMs)), settled);
  if (codec_.ComPortRefused()) {
    error = "refused COM-PORT-OPTION";
  } else if (codec_.BinaryRefused()) {
    error = "refused binary transmission";
  } else if (dropped_) {
    error = "closed the connection while the options were settled";
  } else if (!settled()) {
    error = "did not take up COM-PORT-OPTION within " + std::to_string(timeoutMs / 1000) + " s";
  } else {
    return true;
  }
  return false;
}

bool NetPort::GetCommState(Dcb& dcb) {
  if (dropped_) return false;
  dcb = dcb_;
  return true;
}

bool NetPort::SetCommState(const Dcb& dcb) {
  using namespace telnet;
  if (dropped_) return false;
  if (dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > 4 || dcb.StopBits > 2 ||
      dcb.BaudRate == 0)
    return false;
  const std::uint32_t dtr = (dcb.Flags & kDcbDtrControlMask) >> kDcbDtrControlShift;
  const std::uint32_t rts = (dcb.Flags & kDcbRtsControlMask) >> kDcbRtsControlShift;
  if (!rfc2217_) {
    dcb_ = dcb;
    return true;
  }
  // RFC 2217's codes: parity 1 none, 2 odd, 3 even, 4 mark, 5 space; stop
  // bits 1 one, 2 two, 3 one and a half.
  const std::uint8_t parity = static_cast<std::uint8_t>(dcb.Parity + 1);
  const std::uint8_t stop = dcb.StopBits == 0 ? 1 : dcb.StopBits == 1 ? 3 : 2;
  const std::vector<std::uint8_t> wanted[5] = {
      {},
      {static_cast<std::uint8_t>(dcb.BaudRate >> 24), static_cast<std::uint8_t>(dcb.BaudRate >> 16),
       static_cast<std::uint8_t>(dcb.BaudRate >> 8), static_cast<std::uint8_t>(dcb.BaudRate)},
      {dcb.ByteSize},
      {parity},
      {stop}};
  for (std::uint8_t c = kSetBaudRate; c <= kSetStopSize; ++c) {
    codec_.ForgetSettingAnswer(c);
    SendCommand(c, wanted[c]);
  }
  const bool hardware = (dcb.Flags & kDcbOutxCtsFlow) || rts == kDcbControlHandshake;
  SendCommand(kSetControl, {hardware                 ? kHardwareFlow
                            : (dcb.Flags & kDcbOutX) ? kXonXoff
                                                     : kNoFlowControl});
  // A line moves only where its mode changed, so that the record read back
  // and given again leaves both where they are.
  const std::uint32_t dtrWas = (dcb_.Flags & kDcbDtrControlMask) >> kDcbDtrControlShift;
  const std::uint32_t rtsWas = (dcb_.Flags & kDcbRtsControlMask) >> kDcbRtsControlShift;
  if (dtr != dtrWas && (dtr == kDcbControlDisable || dtr == kDcbControlEnable))
    SendCommand(kSetControl, {dtr == kDcbControlEnable ? kDtrOn : kDtrOff});
  if (rts != rtsWas && (rts == kDcbControlDisable || rts == kDcbControlEnable))
    SendCommand(kSetControl, {rts == kDcbControlEnable ? kRtsOn : kRtsOff});
  PumpUntil(After(Clock::now(), kSettingAnswerMs), [&] {
    for (std::uint8_t c = kSetBaudRate; c <= kSetStopSize; ++c)
      if (!codec_.SettingAnswer(c)) return false;
    return true;
  });
  if (dropped_) return false;
  for (std::uint8_t c = kSetBaudRate; c <= kSetStopSize; ++c)
    if (codec_.SettingAnswer(c) && *codec_.SettingAnswer(c) != wanted[c]) return false;
  dcb_ = dcb;
  return true;
}

bool NetPort::GetCommTimeouts(CommTimeouts& timeouts) {
  timeouts = timeouts_;
  return true;
}

bool NetPort::SetCommTimeouts(const CommTimeouts& timeouts) {
  timeouts_ = timeouts;
  return true;
}

bool NetPort::PurgeComm(std::uint32_t flags) {
  using namespace telnet;
  if (flags == 0 || (flags & ~kPurgeAll) != 0) return false;
  const bool rx = flags & (kPurgeRxClear | kPurgeRxAbort);
  const bool tx = flags & (kPurgeTxClear | kPurgeTxAbort);
  if (rx) {
    if (owed_ && lastReadWhole_ && !dropped_ && (!rfc2217_ || codec_.PurgesUnanswered()))
      DrainUntilQuiet();
    if (lastReadWhole_) {
      owed_ = false;
      lastOwedWriteAt_.reset();
      owedGap_ = {};
    }
    data_.clear();
    head_ = 0;
    wroteSincePurge_ = false;
  }
  if (dropped_) return false;
  if (!rfc2217_) return true;
  SendCommand(kPurgeData, {rx && tx ? kPurgeBoth : rx ? kPurgeReceive : kPurgeTransmit});
  codec_.PurgeSent(rx, Clock::now(), kPurgeAnswerMs);
  if (!purgedOnce_) {
    purgedOnce_ = true;
    const std::uint64_t before = codec_.PurgeAnswers();
    if (!PumpUntil(codec_.NextBound(), [&] { return codec_.PurgeAnswers() != before; }))
      codec_.Expire(Clock::now(), data_);
  }
  return !dropped_;
}

void NetPort::DrainUntilQuiet() {
  const auto quiet = std::clamp<Clock::duration>(2 * owedGap_, std::chrono::milliseconds(100),
                                                 std::chrono::milliseconds(1000));
  const auto limit = After(Clock::now(), kDrainLimitMs);
  auto lastByte = Clock::now();
  while (!dropped_) {
    codec_.Expire(Clock::now(), data_);
    if (head_ < data_.size()) {
      data_.clear();
      head_ = 0;
      lastByte = Clock::now();
    }
    const auto until = std::min(lastByte + quiet, limit);
    if (Clock::now() >= until) break;
    Pump(until);
  }
}

bool NetPort::EscapeCommFunction(EscapeCode code) {
  using namespace telnet;
  if (!rfc2217_ || dropped_) return false;
  std::uint8_t value = 0;
  switch (code) {
    case EscapeCode::SetDtr: value = kDtrOn; break;
    case EscapeCode::ClrDtr: value = kDtrOff; break;
    case EscapeCode::SetRts: value = kRtsOn; break;
    case EscapeCode::ClrRts: value = kRtsOff; break;
    default: return false;
  }
  SendCommand(kSetControl, {value});
  return !dropped_;
}

std::optional<std::uint8_t> NetPort::AskDtrState(int timeoutMs) {
  if (!rfc2217_ || dropped_) return std::nullopt;
  const std::uint64_t before = codec_.ControlAnswerCount();
  SendCommand(telnet::kSetControl, {telnet::kDtrState});
  if (!PumpUntil(After(Clock::now(), static_cast<std::uint64_t>(timeoutMs)),
                 [&] { return codec_.ControlAnswerCount() != before; }))
    return std::nullopt;
  return codec_.LastControlAnswer();
}

bool NetPort::BinaryHeld(Clock::time_point deadline) {
  if (!codec_.BinaryLost()) {
    binaryLostAt_.reset();
    return true;
  }
  if (!binaryLostAt_) binaryLostAt_ = Clock::now();
  // It was asked for again: a server that only wavered takes it up at once.
  const auto grace = After(*binaryLostAt_, kSettingAnswerMs);
  PumpUntil(std::min(deadline, grace), [&] { return !codec_.BinaryLost(); });
  if (!codec_.BinaryLost()) {
    binaryLostAt_.reset();
    return true;
  }
  if (Clock::now() < grace) return true;  // the caller's own time ran out first
  // Without it 0x0D, 0xFF and every byte above 0x7F may be changed on the
  // way: nothing here can be carried unchanged any more.
  lostReason_ = std::string(codec_.BinaryLostText()) + ": the bytes cannot be carried unchanged";
  Drop();
  return false;
}

bool NetPort::WriteFile(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) {
  written = 0;
  if (dropped_) return false;
  const auto deadline = TotalDeadline(Clock::now(), timeouts_.WriteTotalTimeoutMultiplier,
                                      timeouts_.WriteTotalTimeoutConstant, count);
  if (rfc2217_ && !BinaryHeld(deadline)) return false;
  if (rfc2217_ && codec_.BinaryLost()) return true;  // nothing sent yet, in time
  telnet::Bytes out;
  out.reserve(count + count / 8 + 1);
  telnet::EncodeData(data, count, rfc2217_, out);
  const std::size_t sent = SendRaw(out.data(), out.size(), deadline);
  if (sent > 0) {
    codec_.DataSent();
    wroteSincePurge_ = true;
    lastWriteAt_ = Clock::now();
  }
  // Only a byte whose every copy went out counts as written.
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    at += (rfc2217_ && data[i] == telnet::kIac) ? 2 : 1;
    if (at > sent) break;
    written = i + 1;
  }
  return !dropped_;
}

bool NetPort::ReadFile(std::uint8_t* buffer, std::uint32_t count, std::uint32_t& got) {
  got = 0;
  ReadRule rule = ReadRuleFor(timeouts_, count, Clock::now());
  const bool immediate = rule.immediate;
  const bool firstBytes = rule.firstBytes;
  // Until the purges before it are settled the read waits for them (each
  // has its bound), and its own clock starts then.
  bool clockRuns = immediate || !codec_.PurgePending();
  Clock::time_point lastByte;
  const auto deadline = [&] {
    return clockRuns ? rule.Deadline(got, lastByte) : codec_.NextBound();
  };
  // A connection gone ends the read at its own timeout from its start,
  // whatever it still waited for.
  const ReadRule fromStart = rule;
  const auto gone = [&] { return Gone(std::min(deadline(), fromStart.Deadline(got, lastByte))); };
  const auto finish = [&](bool ok) {
    if (!immediate && !dropped_) {
      lastReadWhole_ = got == count;
      // The pace of the requests: from each one whose read ended short to
      // the next, the one whose read was whole included.
      if (lastOwedWriteAt_) owedGap_ = std::max(owedGap_, lastWriteAt_ - *lastOwedWriteAt_);
      if (got < count && wroteSincePurge_) {
        owed_ = true;
        lastOwedWriteAt_ = lastWriteAt_;
      }
    }
    return ok;
  };
  for (bool first = true;; first = false) {
    codec_.Expire(Clock::now(), data_);
    if (!clockRuns && !codec_.PurgePending()) {
      clockRuns = true;
      rule = ReadRuleFor(timeouts_, count, Clock::now());
    }
    if (rfc2217_ && codec_.BinaryLost() && !BinaryHeld(Clock::now())) return gone();
    const std::size_t n = std::min<std::size_t>(data_.size() - head_, count - got);
    if (n > 0) {
      std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(head_), n, buffer + got);
      head_ += n;
      got += static_cast<std::uint32_t>(n);
      lastByte = Clock::now();
      if (firstBytes) return finish(true);
    }
    if (got == count) return finish(true);
    if (dropped_) return gone();
    if (immediate && !first) return true;
    if (!immediate && clockRuns && Clock::now() >= deadline()) return finish(true);
    // A purge given up counts what it held back: wake for that too, and for
    // the end of the wait for BINARY to come back.
    Clock::time_point until = immediate ? Clock::now() : std::min(deadline(), codec_.NextBound());
    if (binaryLostAt_) until = std::min(until, After(*binaryLostAt_, kSettingAnswerMs));
    Pump(until);
  }
}

std::unique_ptr<SerialPort> NetPortOpener::Refuse(OpenErrorKind kind, std::string systemText,
                                                  std::string details) {
  lastError_ = OpenError{kind, 0, std::move(systemText), std::move(details)};
  return nullptr;
}

std::unique_ptr<SerialPort> NetPortOpener::Open(const std::string& name) {
  lastError_ = {};
  NetName net;
  std::string error;
  if (!ParseNetName(name, net, error)) return Refuse(OpenErrorKind::BadName, "", error);
  const std::string endpoint = net.Endpoint();
  std::vector<SocketAddress> addresses;
  if (!api_.Resolve(net.host, net.port, addresses, error))
    return Refuse(OpenErrorKind::Unresolved, error,
                  net.host + " is not known to the resolver: check the name, or give the address");

  // Every address the name has, in the resolver's order, within one budget:
  // "localhost" may give ::1 first to a server that listens on 127.0.0.1.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  SocketHandle socket = kNoSocket;
  bool refused = false, timedOut = false;
  std::string failure;
  for (const SocketAddress& address : addresses) {
    const int left = MsUntil(deadline);
    if (left <= 0) {
      timedOut = true;
      break;
    }
    std::string why;
    const ConnectResult r = api_.Connect(address, left, socket, why);
    if (r == ConnectResult::Connected) break;
    socket = kNoSocket;
    if (r == ConnectResult::Refused) refused = true;
    if (r == ConnectResult::TimedOut) timedOut = true;
    if (r == ConnectResult::Failed && failure.empty())
      failure = why + (address.text.empty() ? "" : " (" + address.text + ")");
  }
  if (socket == kNoSocket) {
    if (refused) return Refuse(OpenErrorKind::Refused, "", "nothing listens at " + endpoint);
    if (timedOut)
      return Refuse(OpenErrorKind::NoAnswer, "",
                    endpoint + " did not answer the connection within " +
                        std::to_string(kConnectTimeoutMs / 1000) +
                        " s (is the host up, is a firewall in the way?)");
    return Refuse(OpenErrorKind::Other, failure, "could not connect to " + endpoint);
  }

  const bool rfc2217 = net.scheme == NetScheme::Rfc2217;
  auto port = std::make_unique<NetPort>(api_, socket, rfc2217, endpoint);
  if (rfc2217 && !port->Negotiate(kNegotiationTimeoutMs, error))
    return Refuse(OpenErrorKind::NotRfc2217, "",
                  endpoint + " " + error + "; if it carries the bytes alone, give socket://" +
                      endpoint + " (the reset and restart pulses cannot be sent over it)");
  return port;
}

}  // namespace veltra
