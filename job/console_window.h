// SPDX-License-Identifier: MIT
// The window services of one port's Write on the command line. The engine's
// calls become events of a JobView; cancels come from Ctrl-C and deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "engine/downloader.h"
#include "engine/outcome.h"
#include "engine/window_services.h"
#include "job/recording.h"

namespace veltra::cli {

struct ProgressInfo {
  int percent = 0;
  std::uint64_t bytesSent = 0;  // since the transfer began
  double bytesPerSecond = 0;
  double secondsLeft = -1;  // -1: not known yet
};

// How one Write ended, for the views.
struct WriteEnd {
  std::string port;       // as opened
  std::string given;      // the --port value that named it
  std::string detail;     // why a port never got a Write, in people's words
  bool attempted = true;  // false: the port never got a Write (nothing was sent)
  int device = 1;         // the device's number on this port (--loop counts them)
  WriteResult result;
  int exitStatus = kExitOther;
  double seconds = 0;
  AnswerTimes answers;
  int passed = 0, failed = 0;  // the port's tally so far
  std::string serial;          // the number handed to this device, "" without one
  std::string serialBytes;     // its bytes in hex, as placed in memory
  std::string sentSha256;      // of the records as sent to this device
};

// What one port's Write shows, called on that port's thread. Status and
// progress come only when they change.
class JobView {
 public:
  virtual ~JobView() = default;
  virtual void Status(const std::string& text) = 0;
  virtual void Progress(const ProgressInfo& progress) = 0;
  virtual void Box(const std::string& text) = 0;
  virtual void Beep() = 0;
  // A message of the command line's own (not a window text), for people.
  virtual void Note(const std::string& text) = 0;
  // The Write has returned: whatever is still drawn gets its line end.
  virtual void Finish(const WriteEnd& end) = 0;
};

class ConsoleWindow : public WindowServices {
 public:
  // `waitTimeoutSeconds` <= 0: the wait for the device has no end of its own.
  ConsoleWindow(JobView& view, bool eeprom, const ExchangeRecorder* recorder = nullptr,
                double waitTimeoutSeconds = 0)
      : view_(view), eeprom_(eeprom), recorder_(recorder), waitTimeout_(waitTimeoutSeconds) {}

  void Attach(Downloader* engine) { engine_ = engine; }
  // A new Write begins; `waitSpent` seconds of the wait for its device are
  // already gone (in the wait for the previous device to leave).
  void Begin(double waitSpent = 0);
  // The wait was ended by its own deadline, not by a person.
  bool WaitTimedOut() const { return waitTimedOut_; }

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
  double waitSpent_ = 0;
};

// Message texts end their first sentence with LF CR; on a console the CR
// would only move the cursor back, so show a plain line break instead.
std::string ForConsole(const std::string& text);

}  // namespace veltra::cli
