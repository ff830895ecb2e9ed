// SPDX-License-Identifier: MIT
// The Write: from reset to restart of the device, over the bootloader protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/image.h"
#include "engine/outcome.h"
#include "engine/reply_judge.h"
#include "engine/setup.h"
#include "engine/window_services.h"
#include "platform/clock.h"
#include "serial/com.h"

namespace veltra {

// Read timeouts of the hello wait: about 100 ms for the one answer byte.
inline constexpr std::uint32_t kWaitInterval = 0;
inline constexpr std::uint32_t kWaitMultiplier = 1;
inline constexpr std::uint32_t kWaitConstant = 100;

// Before the end command the line must have been quiet this long: twice the
// longest pause between the bytes of one answer.
inline constexpr std::uint32_t kQuietBeforeEndMs = 2 * kDefaultTimeouts.ReadIntervalTimeout;
// A line that is still not quiet after this long fails the Write: no end
// command goes out into bytes that keep coming.
inline constexpr std::uint32_t kQuietLimitMs = 2000;
inline constexpr std::size_t kQuietKeptBytes = 8;
// The most one look at what has come between answers takes in. What lies
// beyond stays in the port's buffer, and the next read judges it.
inline constexpr std::uint32_t kWaitingBytesMax = 4096;

class Downloader {
 public:
  Downloader(WindowServices& window, PortOpener& opener);

  // One Write of `ImageLines` to the port named in Setup. Returns at once,
  // doing nothing, while another Write is running further up the stack.
  void Programing(const TStringList& ImageLines);

  // One exchange with the bootloader: kCmdData with a record line, or kCmdEnd.
  bool Communication(std::uint8_t command, const std::string& line);

  // Opens and closes the port, showing failures through the window.
  Com& Port() { return com_; }

  // How the last Write ended, and where the running one is: set as it goes,
  // so that a caller never has to read the status line back.
  const WriteResult& LastResult() const { return result_; }
  WritePhase Phase() const { return phase_; }

  TSetup Setup;
  bool WriteActive = false;
  bool CancelRequested = false;
  // Whoever runs the Write is going away (the window is closing, the process
  // was told to end). Unlike a cancel it is not dropped when the wait begins,
  // and once it is raised not another byte goes to the device. Raise
  // CancelRequested with it; the owner clears it.
  bool CloseRequested = false;

  // When set, the hello wait gives up once the port itself fails (adapter
  // unplugged, line hung up) instead of waiting for a cancel; PortGone then
  // tells why the Write ended. The window leaves it off and keeps waiting.
  bool GiveUpWhenPortGone = false;
  bool PortGone = false;

  // The clock that paces the hello wait; tests may drive their own.
  std::function<Clock::time_point()> Now = Clock::now;

 private:
  void ShowRecordFault(int lineNumber, const std::string& what);
  // A data record that the memory area rule passes over: nothing is sent
  // for it and it counts as good. `line` holds at least the record header.
  bool PassedOver(std::string_view line);
  void NoteExchangeFault(int lineNumber, bool endCommand, int lastDataLine);

  // What the last exchange saw, for the result.
  struct Exchange {
    bool answered = false;
    bool portFailed = false;  // a read or write reported the port gone
    std::vector<std::uint8_t> answer;
    bool answerGood = false;  // the answer itself, judged alone, was right
    // A refusal was among what had come before this exchange's request,
    // which was then never sent.
    bool refusedBefore = false;
  };

  // One pass of the hello wait: one hello, then the answer byte, for about
  // kWaitConstant ms. False when the port failed.
  bool HelloPass(SerialPort& port, CommTimeouts& timeouts, bool& answered);

  // From the hello's answer on, every read of the Write goes through here,
  // so that no byte the device sends escapes judge_.
  bool Receive(SerialPort& port, std::uint8_t* buffer, std::uint32_t count, std::uint32_t& got);
  // Reads, at once, what has come and not been read, and judges it: where
  // a purge would clear it. False when the port failed.
  bool TakeWaiting(SerialPort& port);

  // Reads what comes until nothing has come for kQuietBeforeEndMs, then
  // puts the timeouts back. False when bytes kept coming for kQuietLimitMs;
  // `kept` holds the first kQuietKeptBytes of what came.
  bool AwaitQuietLine(SerialPort& port, std::vector<std::uint8_t>& kept);

  WindowServices& window_;
  Com com_;
  WriteResult result_;
  WritePhase phase_ = WritePhase::Idle;
  Exchange exchange_;
  ReplyJudge judge_;
  // The first packet's purge is behind: what comes from then on answers
  // packets and is read, never cleared.
  bool transferBegun_ = false;
  // Hellos sent before the one answered, whose answers may still come.
  int owedHelloAnswers_ = 0;
};

}  // namespace veltra
