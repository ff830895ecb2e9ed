// SPDX-License-Identifier: MIT
#include "job/recording.h"

#include "serial/net/net_name.h"

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "protocol/bootloader_protocol.h"

namespace veltra {

namespace {

constexpr std::uint32_t kMaxDword = 0xFFFFFFFF;

// Read timeouts that hand over what is there and return at once.
bool IsImmediate(const CommTimeouts& t) {
  return t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 &&
         t.ReadTotalTimeoutConstant == 0;
}

std::string TimeoutsText(const CommTimeouts& t) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "timeouts: read %u/%u/%u write %u/%u",
                static_cast<unsigned>(t.ReadIntervalTimeout),
                static_cast<unsigned>(t.ReadTotalTimeoutMultiplier),
                static_cast<unsigned>(t.ReadTotalTimeoutConstant),
                static_cast<unsigned>(t.WriteTotalTimeoutMultiplier),
                static_cast<unsigned>(t.WriteTotalTimeoutConstant));
  return buf;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// The whole answer the device gives `command` when all is well.
bool GoodAnswer(std::uint8_t command, const std::vector<std::uint8_t>& in) {
  switch (command) {
    case kCmdHello: return in == std::vector<std::uint8_t>{kAnsHello};
    case kCmdData: return in == std::vector<std::uint8_t>{kAnsData0, kAnsData1};
    case kCmdEnd: return in == std::vector<std::uint8_t>{kAnsEnd};
    default: return false;
  }
}

}  // namespace

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  char buf[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, s.empty() ? "%02X" : " %02X", b);
    s += buf;
  }
  return s.empty() ? "-" : s;
}

// --- TraceFile -------------------------------------------------------------

std::unique_ptr<TraceFile> TraceFile::Open(const std::string& path, Clock::time_point start) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return nullptr;
  return std::unique_ptr<TraceFile>(new TraceFile(f, start));
}

TraceFile::~TraceFile() { std::fclose(file_); }

void TraceFile::Line(Clock::time_point at, const std::string& port, const std::string& text) {
  const double t = std::chrono::duration<double>(at - start_).count();
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return;
    errno = 0;
    const int n = showPorts_
                      ? std::fprintf(file_, "%12.6f  %s  %s\n", t, port.c_str(), text.c_str())
                      : std::fprintf(file_, "%12.6f  %s\n", t, text.c_str());
    if (n < 0 || std::fflush(file_) != 0) {
      failed_ = true;
      failure = errno != 0 ? std::strerror(errno) : "write error";
    }
  }
  if (!failure.empty() && onFailure_) onFailure_(failure);
}

// --- ExchangeRecorder ------------------------------------------------------

void ExchangeRecorder::Reset() {
  Flush();
  lastCommand_ = 0;
  bytesSent_ = 0;
  micros_.clear();
  lineNeedMicros_.clear();
  packetMicros_.clear();
  arrivalGapMicros_.clear();
  lastArrival_.reset();
}

void ExchangeRecorder::Event(const std::string& text) {
  Flush();
  if (trace_) trace_->Line(Clock::now(), port_, text);
}

void ExchangeRecorder::Sent(Clock::time_point started, const std::uint8_t* data,
                            std::uint32_t count, bool ok) {
  Flush();
  open_ = true;
  current_ = Exchange{};
  current_.started = started;
  current_.out.assign(data, data + count);
  current_.command = lastCommand_ = count > 0 ? data[0] : 0;
  current_.sentAt = now_();
  current_.gone = !ok;
  bytesSent_ += count;
}

void ExchangeRecorder::Received(const std::uint8_t* data, std::uint32_t asked, std::uint32_t got,
                                bool ok) {
  const auto now = now_();
  if (!open_ || current_.readDone) {
    // A second read without a hello of its own: the wait listening out its
    // pass after a wrong byte. It gets its own line.
    Flush();
    open_ = true;
    current_ = Exchange{};
    current_.started = current_.sentAt = now;
    current_.command = lastCommand_;
  }
  current_.readDone = true;
  current_.asked = asked;
  current_.in.assign(data, data + got);
  current_.gone = current_.gone || !ok;
  if (got > 0) {
    current_.answerMicros =
        std::chrono::duration<double, std::micro>(now - current_.sentAt).count();
  }
  const std::vector<std::uint8_t>& out = current_.out;
  const bool fullAck = !out.empty() &&
                       (out[0] == kCmdData || (out[0] == kCmdEnd && out.size() == 1)) &&
                       GoodAnswer(out[0], current_.in);
  if (fullAck) {
    micros_.push_back(current_.answerMicros);
    // The packet has to cross the line before the device can answer, and the
    // answer after it: what the exchange takes at the least.
    const double bytes = static_cast<double>(out.size() + got);
    lineNeedMicros_.push_back(baud_ ? bytes * 10.0 * 1e6 / baud_ : 0.0);
    packetMicros_.push_back(baud_ ? static_cast<double>(out.size()) * 10.0 * 1e6 / baud_ : 0.0);
    arrivalGapMicros_.push_back(
        lastArrival_ ? std::chrono::duration<double, std::micro>(now - *lastArrival_).count()
                     : -1.0);
  }
  if (got > 0) lastArrival_ = now;
}

void ExchangeRecorder::Purged(const std::vector<std::uint8_t>& stale) {
  if (stale.empty()) return;
  if (open_) {
    current_.stale.insert(current_.stale.end(), stale.begin(), stale.end());
  } else if (trace_) {
    trace_->Line(Clock::now(), port_, "stale purged: " + HexBytes(stale));
  }
}

void ExchangeRecorder::Between(const std::uint8_t* data, std::uint32_t got) {
  if (got == 0) return;
  if (open_) {
    current_.between.insert(current_.between.end(), data, data + got);
  } else if (trace_) {
    trace_->Line(Clock::now(), port_,
                 "read between answers: " + HexBytes(std::vector<std::uint8_t>(data, data + got)));
  }
}

std::string ExchangeRecorder::Verdict(const Exchange& x) const {
  std::string v;
  if (x.gone) {
    v = "gone";
  } else if (!x.readDone) {
    v = "no read";
  } else if (x.in.empty()) {
    v = "timeout";
  } else {
    // A hello answer that came in the rest of the pass is the one the wait
    // goes on with: judged as the hello's, not as an answer to nothing.
    v = GoodAnswer(x.command, x.in) ? "ack" : x.in.size() < x.asked ? "wrong (short)" : "wrong";
  }
  if (!x.stale.empty()) v += ", stale purged: " + HexBytes(x.stale);
  if (!x.between.empty()) v += ", then read between answers: " + HexBytes(x.between);
  return v;
}

void ExchangeRecorder::Flush() {
  if (!open_) return;
  open_ = false;
  if (!trace_) return;
  std::string line = "out " + HexBytes(current_.out) + "  in " + HexBytes(current_.in);
  if (current_.answerMicros >= 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "  after %.0f us", current_.answerMicros);
    line += buf;
  }
  line += "  " + Verdict(current_);
  trace_->Line(current_.started, port_, line);
}

AnswerTimes ExchangeRecorder::Figures() const {
  AnswerTimes a;
  a.count = micros_.size();
  if (micros_.empty()) return a;
  a.medianMicros = Percentile(micros_, 0.5);
  a.p99Micros = Percentile(micros_, 0.99);
  a.timerMs = timerMs_;
  a.late = JudgeLateAnswers(micros_, lineNeedMicros_, packetMicros_, timerMs_, IsNetName(port_),
                            arrivalGapMicros_);
  a.heldByAdapter = a.late == LateAnswers::kAdapterTimer;
  return a;
}

// --- RecordingPort ---------------------------------------------------------

RecordingPort::~RecordingPort() { rec_.Event("close"); }

bool RecordingPort::SetCommState(const Dcb& dcb) {
  const bool ok = Inner().SetCommState(dcb);
  rec_.Event("line settings: " + std::to_string(dcb.BaudRate) + " baud, " +
             std::to_string(dcb.ByteSize) + " data bits" + (ok ? "" : " (refused)"));
  return ok;
}

bool RecordingPort::GetCommTimeouts(CommTimeouts& timeouts) {
  const bool ok = Inner().GetCommTimeouts(timeouts);
  if (ok) {
    timeouts_ = timeouts;
    haveTimeouts_ = true;
  }
  return ok;
}

bool RecordingPort::SetCommTimeouts(const CommTimeouts& timeouts) {
  const bool ok = Inner().SetCommTimeouts(timeouts);
  // A look at what has come between answers sets the timeouts that return
  // at once and then puts the others back: no change worth a trace line.
  const bool look = IsImmediate(timeouts);
  const bool back = !look && lookedFrom_ && timeouts == *lookedFrom_;
  if (look && ok && haveTimeouts_ && !IsImmediate(timeouts_)) lookedFrom_ = timeouts_;
  if (back) lookedFrom_.reset();
  if (ok) {
    timeouts_ = timeouts;
    haveTimeouts_ = true;
  }
  if (!ok || !(look || back)) rec_.Event(TimeoutsText(timeouts) + (ok ? "" : " (refused)"));
  return ok;
}

bool RecordingPort::PurgeComm(std::uint32_t flags) {
  // Only a trace wants to see what a purge throws away: take it first, with
  // a read that returns at once, then let the purge find the buffer empty.
  if (rec_.Trace() && haveTimeouts_ && (flags & kPurgeRxClear)) {
    const CommTimeouts immediate{kMaxDword, 0, 0, timeouts_.WriteTotalTimeoutMultiplier,
                                 timeouts_.WriteTotalTimeoutConstant};
    if (Inner().SetCommTimeouts(immediate)) {
      std::vector<std::uint8_t> stale;
      std::uint8_t buf[64];
      std::uint32_t got = 0;
      while (Inner().ReadFile(buf, sizeof buf, got) && got > 0) {
        stale.insert(stale.end(), buf, buf + got);
        if (stale.size() > 4096) break;
      }
      Inner().SetCommTimeouts(timeouts_);
      rec_.Purged(stale);
    }
  }
  return Inner().PurgeComm(flags);
}

bool RecordingPort::EscapeCommFunction(EscapeCode code) {
  const bool ok = Inner().EscapeCommFunction(code);
  const char* what = "";
  switch (code) {
    case EscapeCode::SetDtr: what = "DTR raised"; break;
    case EscapeCode::ClrDtr: what = "DTR dropped"; break;
    case EscapeCode::SetRts: what = "RTS raised"; break;
    case EscapeCode::ClrRts: what = "RTS dropped"; break;
  }
  rec_.Event(std::string("modem line: ") + what + (ok ? "" : " (not driven by this port)"));
  return ok;
}

bool RecordingPort::WriteFile(const std::uint8_t* data, std::uint32_t count,
                              std::uint32_t& written) {
  const auto started = Clock::now();
  const bool ok = Inner().WriteFile(data, count, written);
  rec_.Sent(started, data, written, ok);
  return ok;
}

bool RecordingPort::ReadFile(std::uint8_t* buffer, std::uint32_t count, std::uint32_t& got) {
  const bool ok = Inner().ReadFile(buffer, count, got);
  // A read that returns at once looks at what has come between answers:
  // it answers no request, and takes no time to measure.
  if (ok && haveTimeouts_ && IsImmediate(timeouts_)) {
    rec_.Between(buffer, got);
    return ok;
  }
  rec_.Received(buffer, count, got, ok);
  return ok;
}

std::unique_ptr<SerialPort> RecordingOpener::Open(const std::string& name) {
  std::unique_ptr<SerialPort> port = inner_.Open(name);
  lastError_ = inner_.LastError();
  rec_.Event("open " + name + (port ? "" : ": failed"));
  if (!port) return nullptr;
  return std::make_unique<RecordingPort>(std::move(port), rec_);
}

}  // namespace veltra
