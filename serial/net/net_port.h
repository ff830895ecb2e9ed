// SPDX-License-Identifier: MIT
// The serial port at the far end of a TCP connection: through an RFC 2217
// (Telnet COM Port Control) server, or as plain bytes over socket://.
//
// The socket stays non-blocking; every wait is the socket table's Wait with
// the nearest deadline of the running call, on the monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "serial/net/net_name.h"
#include "serial/net/socket_api.h"
#include "serial/net/telnet.h"
#include "serial/serial_port.h"

namespace veltra {

// How long a connection and the server's first answers may take.
inline constexpr int kConnectTimeoutMs = 5000;
inline constexpr int kNegotiationTimeoutMs = 3000;
// How long the line settings wait for the server's word.
inline constexpr int kSettingAnswerMs = 1000;
// How long a purge waits for its answer before it is given up: past the
// longest round trip a Write is meant for (1 s), with room for a server
// that sends slowly.
inline constexpr int kPurgeAnswerMs = 2000;
// The longest wait for a quiet line before a purge that cannot be answered
// (a line that keeps sending is left to the exchange to judge).
inline constexpr int kDrainLimitMs = 3000;

class NetPort : public SerialPort {
 public:
  // Takes over `socket`, a connected one. With `rfc2217` it speaks Telnet
  // and must still Negotiate(); without, it carries the bytes alone.
  NetPort(const SocketApi& api, SocketHandle socket, bool rfc2217, std::string endpoint);
  ~NetPort() override;
  NetPort(const NetPort&) = delete;
  NetPort& operator=(const NetPort&) = delete;

  // Asks for BINARY both ways and COM-PORT-OPTION and waits up to
  // `timeoutMs` for the server to settle them. False, with the reason in
  // `error`, when it refuses one of them, closes or stays silent.
  bool Negotiate(int timeoutMs, std::string& error);

  // The last settings given, in the record's terms (the server is not asked:
  // before the first SetCommState it is 19200 8N1, DTR and RTS control
  // ENABLE, so that giving the record back unchanged moves no line).
  bool GetCommState(Dcb& dcb) override;
  // SET-BAUDRATE, -DATASIZE, -PARITY, -STOPSIZE and SET-CONTROL for the flow
  // control, then SET-CONTROL for DTR and RTS where their control mode
  // changed (DISABLE drops the line, ENABLE raises it). Waits up to
  // kSettingAnswerMs for the answers to the four line settings; false when
  // the server answered one of them with another value than asked. A
  // missing answer is no refusal: what came is in Answered(). On socket://
  // the record is only kept.
  bool SetCommState(const Dcb& dcb) override;
  bool GetCommTimeouts(CommTimeouts& timeouts) override;
  bool SetCommTimeouts(const CommTimeouts& timeouts) override;
  // Drops what is buffered here and sends PURGE-DATA. Bytes that were on
  // their way before the server purged are dropped as they come, up to its
  // answer (at most kPurgeAnswerMs) or until data goes out. The first purge
  // waits for that answer; once a server has left one unanswered, later
  // purges do not wait for theirs.
  // Where no purge answer tells what is stale (socket://, or a server that
  // leaves purges unanswered), a purge that follows a whole read after reads
  // that ended short first waits until the line has been quiet, dropping
  // what comes: the requests of those reads may still be answered.
  bool PurgeComm(std::uint32_t flags) override;
  // SET-CONTROL DTR/RTS ON/OFF, not waiting for an answer (a server in
  // front of a port without modem lines gives none). False on socket://,
  // which cannot carry them.
  bool EscapeCommFunction(EscapeCode code) override;
  // 0xFF doubled on the way out; true with `written` short when the write
  // timeout passed first; false once the connection is gone.
  bool WriteFile(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) override;
  // The Windows timeouts over the socket; Telnet commands and
  // sub-negotiations are taken out whenever they come and count as no byte.
  // While a purge sent before the read waits for its answer, the read's
  // timeouts have not begun: they count from when the server has come past
  // the purge, and so past the request that follows it, as they count on a
  // local port from when the request is on the line. So a read means the
  // same at any round trip. False once the connection is gone, no sooner
  // than the read's own timeout (so a caller that retries keeps its pace).
  bool ReadFile(std::uint8_t* buffer, std::uint32_t count, std::uint32_t& got) override;

  bool IsRfc2217() const { return rfc2217_; }
  const std::string& Endpoint() const { return endpoint_; }
  // The COM-PORT-OPTION commands the server has answered (their client
  // codes), and the SET-CONTROL values it answered with.
  const std::set<std::uint8_t>& Answered() const { return codec_.Answered(); }
  const std::set<std::uint8_t>& ControlAnswers() const { return codec_.ControlAnswers(); }
  // Asks the server for the DTR state (moving no line): the value it
  // answered, or nothing within `timeoutMs`.
  std::optional<std::uint8_t> AskDtrState(int timeoutMs);
  bool Dropped() const { return dropped_; }
  std::string LostReason() const override { return lostReason_; }

 private:
  // Sends all of `bytes` (already encoded) before `deadline`; the count
  // sent. Sets dropped_ on a broken connection.
  std::size_t SendRaw(const std::uint8_t* bytes, std::size_t count, Clock::time_point deadline);
  void SendCommand(std::uint8_t command, const std::vector<std::uint8_t>& value);
  // Reads what is there (waiting until `deadline` for something) and takes
  // it apart. False when the wait ended with nothing new; sets dropped_.
  bool Pump(Clock::time_point deadline);
  void Take(const std::uint8_t* bytes, std::size_t count);
  void Drop();
  // True while binary transmission holds both ways, or may still come back
  // by `deadline` (within kSettingAnswerMs of its loss); otherwise the
  // connection is dropped as one that cannot carry the bytes.
  bool BinaryHeld(Clock::time_point deadline);
  // Drops what comes until the line has been quiet for twice the longest
  // gap between the requests whose reads ended short (so that the answers
  // still on their way to them, which come at that pace, are all let go),
  // within kDrainLimitMs.
  void DrainUntilQuiet();
  // Waits until `done` holds or `deadline`; false if it did not.
  template <typename Done>
  bool PumpUntil(Clock::time_point deadline, Done done);

  const SocketApi& api_;
  SocketHandle socket_;
  bool rfc2217_;
  std::string endpoint_;
  bool dropped_ = false;
  std::string lostReason_;
  std::optional<Clock::time_point> binaryLostAt_;

  // Received data bytes not yet read, from `head_` on.
  std::vector<std::uint8_t> data_;
  std::size_t head_ = 0;

  // The Telnet side: what the server says, taken apart.
  telnet::Codec codec_;
  bool purgedOnce_ = false;

  // What the reads since the last quiet line left unanswered: whether a
  // read ended short after data had gone out since the purge, when the
  // data of the last such read went out, and the longest gap between two.
  bool wroteSincePurge_ = false;
  bool owed_ = false;
  bool lastReadWhole_ = false;
  Clock::time_point lastWriteAt_{};
  std::optional<Clock::time_point> lastOwedWriteAt_;
  Clock::duration owedGap_{};

  Dcb dcb_{19200, 8, 0, 0, kDcbBinaryOnly | kDcbDtrControlEnable | kDcbRtsControlEnable};
  CommTimeouts timeouts_{};
};

class NetPortOpener : public PortOpener {
 public:
  NetPortOpener() : api_(SystemSocketApi()) {}
  explicit NetPortOpener(const SocketApi& api) : api_(api) {}

  // `name` is rfc2217://HOST:PORT or socket://HOST:PORT. Resolves HOST,
  // connects within kConnectTimeoutMs (trying each address in turn) and, for
  // rfc2217://, negotiates. nullptr with the reason in LastError().
  std::unique_ptr<SerialPort> Open(const std::string& name) override;

 private:
  std::unique_ptr<SerialPort> Refuse(OpenErrorKind kind, std::string systemText,
                                     std::string details);

  const SocketApi& api_;
};

}  // namespace veltra
