// SPDX-License-Identifier: MIT
#include "engine/downloader.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "engine/packet.h"

namespace veltra {

namespace {

constexpr std::uint32_t kMaxDword = 0xFFFFFFFF;

void SetReadTimeouts(CommTimeouts& t, std::uint32_t interval, std::uint32_t multiplier,
                     std::uint32_t constant) {
  t.ReadIntervalTimeout = interval;
  t.ReadTotalTimeoutMultiplier = multiplier;
  t.ReadTotalTimeoutConstant = constant;
}

std::string RecordFaultText(RecordFault fault) {
  switch (fault) {
    case RecordFault::TooShort: return " is too short !";
    case RecordFault::TooLong: return " has more than 36 data bytes !";
    case RecordFault::MissingData: return " is shorter than its byte count !";
  }
  return " is not a valid record !";
}

}  // namespace

Downloader::Downloader(WindowServices& window, PortOpener& opener)
    : window_(window),
      com_(
          opener,
          [this](const std::string& text) {
            if (const auto& failure = com_.LastFailure())
              window_.ShowPortMessage(text, *failure);
            else
              window_.ShowMessage(text);
          },
          kAnsEnd) {}

void Downloader::ShowRecordFault(int lineNumber, const std::string& what) {
  result_.outcome = WriteOutcome::ImageError;
  result_.line = lineNumber;
  window_.ShowMessage("Hex file error !\n\rLine number " + std::to_string(lineNumber) + what);
}

bool Downloader::PassedOver(std::string_view line) {
  const std::uint16_t w = RecordWordAddress(line);
  if (w >= kConfigStart && w < kEepromStart) return true;
  return w >= kEepromStart && !window_.EepromChecked();
}

void Downloader::NoteExchangeFault(int lineNumber, bool endCommand, int lastDataLine) {
  result_.outcome = exchange_.portFailed                     ? WriteOutcome::DeviceGone
                    : exchange_.answered || judge_.Refused() ? WriteOutcome::WrongAnswer
                                                             : WriteOutcome::NoAnswer;
  // A refusal that came before the request belongs to a packet already
  // answered: the exchange never began.
  const bool before = exchange_.refusedBefore;
  result_.line = endCommand && !before ? 0 : before ? lastDataLine : lineNumber;
  result_.atEndCommand = endCommand && !before;
  if (exchange_.answered) result_.answer = exchange_.answer;
  // A good-looking answer says nothing beside a refusal that came with it or
  // before it: the refusal is named.
  if (result_.outcome == WriteOutcome::WrongAnswer && (before || exchange_.answerGood)) {
    result_.betweenAnswers = true;
    result_.answer = judge_.Refusal();
  }
}

bool Downloader::Receive(SerialPort& port, std::uint8_t* buffer, std::uint32_t count,
                         std::uint32_t& got) {
  got = 0;
  const bool ok = port.ReadFile(buffer, count, got);
  judge_.Take(buffer, got);
  return ok;
}

bool Downloader::TakeWaiting(SerialPort& port) {
  CommTimeouts saved;
  if (!port.GetCommTimeouts(saved)) return true;
  CommTimeouts now = saved;
  SetReadTimeouts(now, kMaxDword, 0, 0);
  if (!port.SetCommTimeouts(now)) return true;
  bool ok = true;
  std::array<std::uint8_t, 256> buf{};
  for (std::uint32_t taken = 0; taken < kWaitingBytesMax;) {
    std::uint32_t got = 0;
    ok = Receive(port, buf.data(), static_cast<std::uint32_t>(buf.size()), got);
    taken += got;
    if (!ok || got < buf.size()) break;
  }
  port.SetCommTimeouts(saved);
  return ok;
}

bool Downloader::Communication(std::uint8_t command, const std::string& line) {
  // What a failed exchange is judged by must be this exchange's, however it
  // ends.
  exchange_ = Exchange{};
  bool answered = true;
  bool result = true;
  std::array<std::uint8_t, kTxBufSize> txBuf{};
  std::array<std::uint8_t, 2> rxBuf{};
  std::uint32_t toSend = 1;
  std::uint32_t toRead = 1;
  txBuf[0] = command;

  if (command == kCmdData) {
    // The walk has already refused such lines with a box; this guard keeps
    // the exchange itself from ever reading past a line or the buffer. The
    // area comes first: a record that is never sent need not fit a packet.
    if (line.size() < kRecordHeaderChars) return false;
    if (PassedOver(line)) return true;
    if (RecordFault fault; !CheckDataRecord(line, fault)) return false;
    const Packet packet = BuildDataPacket(line);
    txBuf = packet.bytes;
    toSend = static_cast<std::uint32_t>(packet.size);
    toRead = 2;
  }

  window_.ProcessMessages();
  // Asked to close while this exchange pumped: its packet must not go out.
  if (CloseRequested) return false;
  SerialPort* port = com_.PortHandle.get();
  std::uint32_t got = 0;
  if (port) {
    bool readOk = true;
    if (!transferBegun_) {
      // What came before the first packet answered hellos: the wait has
      // judged it, and none of it can refuse anything.
      port->PurgeComm(kPurgeAll);
      transferBegun_ = true;
    } else {
      // From here on nothing that came is cleared unread: a refusal that
      // came late, after a stale good answer was taken for its own, is
      // among it. Only the way out is cleared.
      readOk = TakeWaiting(*port);
      judge_.LineQuiet();
      if (judge_.Refused()) {
        exchange_.refusedBefore = true;
        return false;
      }
      port->PurgeComm(kPurgeTxAbort | kPurgeTxClear);
    }
    std::uint32_t written = 0;
    const bool wrote = port->WriteFile(txBuf.data(), toSend, written);
    readOk = Receive(*port, rxBuf.data(), toRead, got) && readOk;
    // An EB is no answer to a packet or to the end: ahead of one, it is a
    // hello's answer come late, and the answer proper follows it.
    while (readOk && got >= 1 && rxBuf[0] == kAnsHello && owedHelloAnswers_ > 0) {
      --owedHelloAnswers_;
      rxBuf[0] = rxBuf[1];
      --got;
      std::uint32_t more = 0;
      readOk = Receive(*port, rxBuf.data() + got, toRead - got, more);
      got += more;
      if (more == 0) break;
    }
    // The end's answer is the last the Write reads: what came behind it is
    // judged now. A data packet's surplus is judged by the next exchange,
    // or by the quiet wait before the end.
    if (command == kCmdEnd && got >= 1) {
      readOk = TakeWaiting(*port) && readOk;
      judge_.LineQuiet();
    }
    exchange_.portFailed = !wrote || !readOk;
  }
  exchange_.answered = got >= 1;
  exchange_.answer.assign(rxBuf.begin(), rxBuf.begin() + std::min<std::uint32_t>(got, 2));

  if (got >= 1) {
    switch (command) {
      case kCmdData:
        // Both answer bytes must have come in this exchange: judging the
        // second on whatever the buffer held before would be a guess.
        result = got == 2 && rxBuf[0] == kAnsData0 && rxBuf[1] == kAnsData1;
        break;
      case kCmdHello: result = rxBuf[0] == kAnsHello; break;
      case kCmdEnd: result = rxBuf[0] == kAnsEnd; break;
      default: result = false; break;
    }
    // A good answer beside a refusal is no success.
    exchange_.answerGood = result;
    if (judge_.Refused()) result = false;
  } else {
    answered = false;
  }

  if (!answered) {
    window_.ShowMessage("Timeout of communication !");
    result = false;
  }
  return result;
}

bool Downloader::HelloPass(SerialPort& port, CommTimeouts& timeouts, bool& answered) {
  port.PurgeComm(kPurgeAll);
  const std::uint8_t hello = kCmdHello;
  std::uint32_t written = 0;
  port.WriteFile(&hello, 1, written);
  const auto passEnd = Now() + std::chrono::milliseconds(kWaitConstant);
  // A wrong byte came back early. Sending the next hello now would let a
  // babbling line turn the wait into a flood; the rest of the pass is
  // listened out instead, in reads of many bytes that a short silence ends.
  // A line that never stops then costs a read per burst, not one per byte
  // with a change of timeouts each; an EB behind a stray byte still ends
  // the wait that silence later.
  constexpr std::uint32_t kBurstGapMs = 10;
  std::array<std::uint8_t, 128> reply{};
  std::uint32_t want = 1;
  bool portOk = true;
  for (;;) {
    std::uint32_t got = 0;
    if (!port.ReadFile(reply.data(), want, got)) {
      portOk = false;
      break;
    }
    if (std::find(reply.begin(), reply.begin() + got, kAnsHello) != reply.begin() + got) {
      answered = true;
      break;
    }
    if (got == 0) break;  // the read timed out: the pass is over
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(passEnd - Now()).count();
    if (left <= 0) break;
    want = static_cast<std::uint32_t>(reply.size());
    SetReadTimeouts(timeouts, kBurstGapMs, 0, static_cast<std::uint32_t>(left));
    port.SetCommTimeouts(timeouts);
  }
  if (want != 1) {
    SetReadTimeouts(timeouts, kWaitInterval, kWaitMultiplier, kWaitConstant);
    port.SetCommTimeouts(timeouts);
  }
  return portOk;
}

bool Downloader::AwaitQuietLine(SerialPort& port, std::vector<std::uint8_t>& kept) {
  CommTimeouts saved;
  if (!port.GetCommTimeouts(saved)) return true;
  CommTimeouts quiet = saved;
  SetReadTimeouts(quiet, 0, 0, kQuietBeforeEndMs);
  if (!port.SetCommTimeouts(quiet)) return true;
  const auto limit = Now() + std::chrono::milliseconds(kQuietLimitMs);
  bool wentQuiet = false;
  for (;;) {
    std::array<std::uint8_t, 64> stale{};
    std::uint32_t got = 0;
    if (!Receive(port, stale.data(), static_cast<std::uint32_t>(stale.size()), got)) {
      // A port gone is the end's exchange to find and say.
      wentQuiet = true;
      break;
    }
    for (std::uint32_t i = 0; i < got && kept.size() < kQuietKeptBytes; ++i)
      kept.push_back(stale[i]);
    if (got == 0) {
      wentQuiet = true;
      break;
    }
    if (Now() >= limit) break;
  }
  if (wentQuiet) judge_.LineQuiet();
  port.SetCommTimeouts(saved);
  return wentQuiet;
}

void Downloader::Programing(const TStringList& ImageLines) {
  if (WriteActive) return;
  result_ = WriteResult{};
  phase_ = WritePhase::Opening;
  window_.SetProgress(0);
  WriteActive = true;
  PortGone = false;
  judge_.Reset();
  transferBegun_ = false;
  bool endSeen = false;

  if (com_.OpenCom(Setup.PortName, Setup.BaudRate)) {
    SerialPort& port = *com_.PortHandle;

    phase_ = WritePhase::Reset;
    port.EscapeCommFunction(EscapeCode::SetDtr);
    window_.SetStatusText("Reset");
    port.EscapeCommFunction(EscapeCode::SetRts);
    window_.TimedWait();
    window_.ProcessMessages();
    port.EscapeCommFunction(EscapeCode::ClrRts);

    CommTimeouts timeouts;
    port.GetCommTimeouts(timeouts);
    SetReadTimeouts(timeouts, kWaitInterval, kWaitMultiplier, kWaitConstant);
    port.SetCommTimeouts(timeouts);

    phase_ = WritePhase::Waiting;
    window_.SetStatusText("Please! Turn device power ON");
    // A cancel made during the reset pulse is dropped here on purpose: the
    // wait must start, and only a cancel while waiting ends it. A close is
    // not a cancel: it must not be lost.
    CancelRequested = CloseRequested;
    bool ok = false;
    bool answered = false;
    bool portFailed = false;
    int hellos = 0;

    while (!answered && !CancelRequested) {
      window_.ProcessMessages();
      if (CloseRequested) break;
      ++hellos;
      portFailed = !HelloPass(port, timeouts, answered);
      if (portFailed && GiveUpWhenPortGone) {
        PortGone = true;
        break;
      }
    }

    SetReadTimeouts(timeouts, kDefaultTimeouts.ReadIntervalTimeout,
                    kDefaultTimeouts.ReadTotalTimeoutMultiplier,
                    kDefaultTimeouts.ReadTotalTimeoutConstant);
    port.SetCommTimeouts(timeouts);

    ok = answered && !CancelRequested;
    const bool waited = ok;
    // A hello whose pass ended unanswered may still be answered, late (a
    // busy device, a long round trip): its EB then comes after the one the
    // wait went on with.
    owedHelloAnswers_ = hellos - 1;
    if (ok) {
      phase_ = WritePhase::Transfer;
      window_.SetStatusText("Writing, please wait !");
      const std::int32_t lineCount = static_cast<std::int32_t>(ImageLines.size());
      std::int32_t index = 0;
      int lastDataLine = 0;
      std::string line;
      // The last line is never examined: in a good image it is the
      // end-of-file record, and the end command stands for it.
      while (index < lineCount - 1 && ok && !endSeen) {
        if (CancelRequested || CloseRequested) ok = false;
        if (CloseRequested) break;
        line = ImageLines[static_cast<std::size_t>(index)];
        ++index;
        window_.SetProgress(static_cast<int>(static_cast<std::int64_t>(index) * 100 / lineCount));
        if (line.empty()) {
          ok = false;
          result_.outcome = WriteOutcome::ImageError;
          result_.line = index;
          window_.ShowMessage("Hex file error !\n\rEmpty line number " + std::to_string(index) +
                              " !");
          continue;
        }
        if (line[0] != ':') {
          ok = false;
          ShowRecordFault(index, " does not begin with the colon !");
          continue;
        }
        if (line.size() < kRecordHeaderChars) {
          ok = false;
          ShowRecordFault(index, RecordFaultText(RecordFault::TooShort));
          continue;
        }
        const std::string_view type(line.data() + 7, 2);
        if (type == "00") {
          // A record the area rule passes over is good however it is made:
          // it is never sent.
          const bool passedOver = PassedOver(line);
          RecordFault fault{};
          if (!passedOver && !CheckDataRecord(line, fault)) {
            ok = false;
            ShowRecordFault(index, RecordFaultText(fault));
          } else if (!Communication(kCmdData, line)) {
            ok = false;
            NoteExchangeFault(index, false, lastDataLine);
          } else if (!passedOver) {
            ++result_.packets;
            lastDataLine = index;
          }
        } else if (type == "01") {
          endSeen = true;
        }
      }

      if (ok) {
        // A byte still on its way from the last packet's exchange (a device
        // that sends its answer again, late) could be read as the end's
        // answer. Only a quiet line tells that nothing more is on its way,
        // and a line that never goes quiet gets no end command at all.
        std::vector<std::uint8_t> kept;
        const bool quiet = AwaitQuietLine(port, kept);
        if (judge_.Refused()) {
          // A refusal among what came after the last answer: a packet whose
          // answer came after a stale good one was read in its place. It is
          // named before a line that did not go quiet: it says more.
          ok = false;
          result_.outcome = WriteOutcome::WrongAnswer;
          result_.line = lastDataLine;
          result_.betweenAnswers = true;
          result_.answer = judge_.Refusal();
        } else if (!quiet) {
          ok = false;
          result_.outcome = WriteOutcome::WrongAnswer;
          result_.line = lastDataLine;
          result_.neverQuiet = true;
          result_.answer = kept;
        } else if (Communication(kCmdEnd, line)) {
          // Acknowledged: the device holds the image, whatever comes next.
          result_.outcome = WriteOutcome::Written;
          phase_ = WritePhase::Restart;
          window_.SetProgress(100);
          window_.Beep();
          window_.SetStatusText("End of writing. All OK !");
          port.EscapeCommFunction(EscapeCode::ClrDtr);
          port.EscapeCommFunction(EscapeCode::SetRts);
          window_.TimedWait();
          port.EscapeCommFunction(EscapeCode::ClrRts);
        } else {
          ok = false;
          NoteExchangeFault(index, true, lastDataLine);
        }
      }

      if (CancelRequested) {
        if (result_.outcome != WriteOutcome::Written) {
          const int packets = result_.packets;
          result_ = WriteResult{};
          result_.outcome = WriteOutcome::TransferCancelled;
          result_.packets = packets;
        }
        window_.SetStatusText("Cancel of writing !");
      } else if (!ok) {
        window_.SetStatusText("Wrong writing !");
        window_.ShowMessage("Writing error !");
      }
      port.EscapeCommFunction(EscapeCode::ClrDtr);
    }
    if (!waited) {
      // The wait only ends by a cancel or a port gone; a cancel that came
      // after the port failed was most likely caused by it.
      result_.outcome = portFailed || PortGone ? WriteOutcome::DeviceGone
                                               : WriteOutcome::WaitCancelled;
      if (!PortGone) window_.SetStatusText("Cancel of waiting POWER ON");
    }
  }

  phase_ = WritePhase::Idle;
  WriteActive = false;
}

}  // namespace veltra
