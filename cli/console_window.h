// The window services of one port's Write on the command line. The engine's
// calls become events of a JobView; cancels come from Ctrl-C and deadlines.
#pragma once

#include <chrono>
#include <string>

#include "engine/downloader.h"
#include "engine/window_services.h"

namespace veltra::cli {

// What one port's Write shows, called on that port's thread. Status and
// progress come only when they change.
class JobView {
 public:
  virtual ~JobView() = default;
  virtual void Status(const std::string& text) = 0;
  virtual void Progress(int position) = 0;
  virtual void Box(const std::string& text) = 0;
  virtual void Beep() = 0;
  // A message of the command line's own (not a window text), for people.
  virtual void Note(const std::string& text) = 0;
  // The Write has returned: whatever is still drawn gets its line end.
  virtual void Finish() = 0;
};

class ConsoleWindow : public WindowServices {
 public:
  ConsoleWindow(JobView& view, bool eeprom) : view_(view), eeprom_(eeprom) {}

  void Attach(Downloader* engine) { engine_ = engine; }

  void SetStatusText(const std::string& text) override;
  void SetProgress(int position) override;
  void ShowMessage(const std::string& text) override;
  void ProcessMessages() override;
  void TimedWait() override;
  void Beep() override { view_.Beep(); }
  bool EepromChecked() override { return eeprom_; }

 private:
  JobView& view_;
  bool eeprom_;
  Downloader* engine_ = nullptr;
  std::string shownStatus_;
  int progress_ = -1;
};

// Message texts end their first sentence with LF CR; on a console the CR
// would only move the cursor back, so show a plain line break instead.
std::string ForConsole(const std::string& text);

}  // namespace veltra::cli
