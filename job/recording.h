// SPDX-License-Identifier: MIT
// A serial port that records what crosses it: each exchange (the bytes out,
// the bytes back, how long the answer took, the verdict), modem-line changes
// and timeout settings. It serves the trace file and the answer-time figures
// and changes nothing that the engine sees.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnosis/late_answers.h"
#include "platform/clock.h"
#include "serial/forwarding_port.h"
#include "serial/serial_port.h"

namespace veltra {

// One file shared by every port of the run; one line per event.
class TraceFile {
 public:
  // nullptr when the file cannot be opened for writing.
  static std::unique_ptr<TraceFile> Open(const std::string& path, Clock::time_point start);
  ~TraceFile();

  // "  12.345678  PORT  text" (the port only when several are traced).
  void Line(Clock::time_point at, const std::string& port, const std::string& text);
  void ShowPorts(bool show) { showPorts_ = show; }
  // Called once, outside the lock, with the reason when a line could not be
  // written whole; nothing more is written after that.
  void OnFailure(std::function<void(const std::string&)> f) { onFailure_ = std::move(f); }
  bool Failed() const { return failed_; }

 private:
  TraceFile(std::FILE* f, Clock::time_point start) : file_(f), start_(start) {}
  std::mutex mutex_;
  std::FILE* file_;
  Clock::time_point start_;
  bool showPorts_ = false;
  bool failed_ = false;
  std::function<void(const std::string&)> onFailure_;
};

// The answer-time figures of one Write.
struct AnswerTimes {
  std::size_t count = 0;
  double medianMicros = 0;
  double p99Micros = 0;
  LateAnswers late = LateAnswers::kNo;
  bool heldByAdapter = false;  // late == kAdapterTimer
  std::optional<int> timerMs;  // the adapter's timer, where the system shows it
};

// What one port's exchanges added up to; lives as long as the job, across
// the ports that the engine opens and closes.
class ExchangeRecorder {
 public:
  ExchangeRecorder(std::string port, unsigned baud, TraceFile* trace)
      : port_(std::move(port)), baud_(baud), trace_(trace) {}

  // A new Write begins: the figures start again.
  void Reset();
  // The latency timer the system shows for the port, if any.
  void SetAdapterTimer(std::optional<int> ms) { timerMs_ = ms; }
  // What the answer times are measured with (a test's own clock, say).
  void SetClock(Clock::time_point (*now)()) { now_ = now; }
  AnswerTimes Figures() const;
  std::uint64_t BytesSent() const { return bytesSent_; }
  TraceFile* Trace() const { return trace_; }

  // Called by the port.
  void Event(const std::string& text);
  void Sent(Clock::time_point started, const std::uint8_t* data, std::uint32_t count, bool ok);
  void Received(const std::uint8_t* data, std::uint32_t asked, std::uint32_t got, bool ok);
  void Purged(const std::vector<std::uint8_t>& stale);
  // Bytes read at once, between answers, where a purge would have cleared
  // them: the engine judges them, the trace shows them after the exchange
  // they followed.
  void Between(const std::uint8_t* data, std::uint32_t got);
  void Flush();  // writes the open exchange's line, if any

 private:
  struct Exchange {
    Clock::time_point started;
    Clock::time_point sentAt;
    std::vector<std::uint8_t> out, in, stale, between;
    // The command answered: the first byte out, or for a read without a
    // write of its own (the rest of a hello pass) the last command sent.
    std::uint8_t command = 0;
    std::uint32_t asked = 0;
    bool readDone = false;
    bool gone = false;
    double answerMicros = -1;  // -1: no answer
  };
  std::string Verdict(const Exchange& x) const;

  std::string port_;
  unsigned baud_;
  TraceFile* trace_;
  bool open_ = false;
  Exchange current_;
  std::uint8_t lastCommand_ = 0;
  std::uint64_t bytesSent_ = 0;
  std::vector<double> micros_;  // full acknowledgements of data and end
  std::vector<double> lineNeedMicros_;
  std::vector<double> packetMicros_;      // the packet alone on the line
  std::vector<double> arrivalGapMicros_;  // since the answer before, -1 for the first
  std::optional<Clock::time_point> lastArrival_;
  std::optional<int> timerMs_;
  Clock::time_point (*now_)() = &Clock::now;
};

class RecordingPort : public ForwardingPort {
 public:
  RecordingPort(std::unique_ptr<SerialPort> inner, ExchangeRecorder& recorder)
      : ForwardingPort(std::move(inner)), rec_(recorder) {}
  ~RecordingPort() override;

  bool SetCommState(const Dcb& dcb) override;
  bool GetCommTimeouts(CommTimeouts& timeouts) override;
  bool SetCommTimeouts(const CommTimeouts& timeouts) override;
  bool PurgeComm(std::uint32_t flags) override;
  bool EscapeCommFunction(EscapeCode code) override;
  bool WriteFile(const std::uint8_t* data, std::uint32_t count, std::uint32_t& written) override;
  bool ReadFile(std::uint8_t* buffer, std::uint32_t count, std::uint32_t& got) override;

 private:
  ExchangeRecorder& rec_;
  bool haveTimeouts_ = false;
  CommTimeouts timeouts_{};
  // The timeouts in force before a look at what has come between answers.
  std::optional<CommTimeouts> lookedFrom_;
};

class RecordingOpener : public PortOpener {
 public:
  RecordingOpener(PortOpener& inner, ExchangeRecorder& recorder) : inner_(inner), rec_(recorder) {}
  std::unique_ptr<SerialPort> Open(const std::string& name) override;

 private:
  PortOpener& inner_;
  ExchangeRecorder& rec_;
};

std::string HexBytes(const std::vector<std::uint8_t>& bytes);

}  // namespace veltra
