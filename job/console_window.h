// SPDX-License-Identifier: MIT
// The window services of one port's production Write. The engine's calls
// become events of a JobView; cancels come from the job's cancel request
// and from the wait's deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "diagnosis/hello_answers.h"
#include "engine/downloader.h"
#include "engine/outcome.h"
#include "engine/window_services.h"
#include "job/job_view.h"
#include "job/recording.h"

namespace veltra::job {

class ConsoleWindow : public WindowServices {
 public:
  // `waitTimeoutSeconds` <= 0: the wait for the device has no end of its own.
  ConsoleWindow(JobView& view, bool eeprom, const ExchangeRecorder* recorder = nullptr,
                double waitTimeoutSeconds = 0)
      : view_(view), eeprom_(eeprom), recorder_(recorder), waitTimeout_(waitTimeoutSeconds) {}

  // Asked at every pumping point: true ends the Write as a close of the
  // window would. Default: never.
  void SetCancel(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }
  // The engine's timed wait (250 ms); replaceable so that a test can act
  // inside it. Messages are pumped after it either way.
  void SetTimedWait(std::function<void()> wait) { timedWait_ = std::move(wait); }

  void Attach(Downloader* engine) { engine_ = engine; }
  // A new Write begins; `waitSpent` seconds of the wait for its device are
  // already gone (in the wait for the previous device to leave).
  void Begin(double waitSpent = 0);
  // The wait was ended by its own deadline, not by a person.
  bool WaitTimedOut() const { return waitTimedOut_; }
  // Why the port would not open or set up in this Write, as the note under
  // the box said it; empty when it did.
  const std::string& PortCause() const { return portCause_; }
  // What came back to the hellos of this Write's wait; the line speed
  // (Setup's text) is what its remedies name.
  HelloAnswers& Hellos() { return hellos_; }
  void SetBaud(std::string baud) { baud_ = std::move(baud); }
  // The engine waits for the power-on now.
  bool Listening() const { return engine_ && engine_->Phase() == WritePhase::Waiting; }
  // Why a wait that ran out after `seconds` ended, silence or wrong bytes.
  std::string WaitTimeoutCause(const std::string& seconds) const {
    return hellos_.AtTimeout(seconds, baud_);
  }

  void SetStatusText(const std::string& text) override;
  void SetProgress(int position) override;
  void ShowMessage(const std::string& text) override;
  // The box, then the cause and the remedy as a note.
  void ShowPortMessage(const std::string& text, const PortFailure& failure) override;
  void ProcessMessages() override;
  void TimedWait() override;
  void Beep() override { view_.Beep(); }
  bool EepromChecked() override { return eeprom_; }

 private:
  JobView& view_;
  bool eeprom_;
  const ExchangeRecorder* recorder_;
  double waitTimeout_;
  Downloader* engine_ = nullptr;
  std::string shownStatus_;
  int progress_ = -1;
  WritePhase shownPhase_ = WritePhase::Idle;
  Clock::time_point waitStart_, transferStart_;
  std::uint64_t bytesAtTransfer_ = 0;
  bool waitTimedOut_ = false;
  std::string portCause_;
  double waitSpent_ = 0;
  HelloAnswers hellos_;
  std::string baud_ = "19200";
  bool hellosTold_ = false;
  long waitedShown_ = -1;  // whole seconds of the wait last told
  std::function<bool()> cancelled_;
  std::function<void()> timedWait_;
};

// Message texts end their first sentence with LF CR; on a console the CR
// would only move the cursor back, so show a plain line break instead.
std::string ForConsole(const std::string& text);

}  // namespace veltra::job
