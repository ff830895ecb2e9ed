// SPDX-License-Identifier: MIT
// What a Write needs from the window it runs in. The engine runs on the UI
// thread and only reaches the user through these calls.
#pragma once

#include <string>

#include "serial/open_error.h"

namespace veltra {

class WindowServices {
 public:
  virtual ~WindowServices() = default;

  virtual void SetStatusText(const std::string& text) = 0;
  virtual void SetProgress(int position) = 0;  // 0 to 100
  // Modal for the whole application, the common caption, one OK button.
  virtual void ShowMessage(const std::string& text) = 0;
  // A box of the port's open or set-up, with the step that failed and the
  // system's reason beside it. `text` is shown as it is; a window with room
  // for more may add the reason.
  virtual void ShowPortMessage(const std::string& text, const PortFailure& failure) {
    (void)failure;
    ShowMessage(text);
  }
  // Handles every message already queued, then returns. Other handlers (Cancel,
  // the port list, the close request, Write itself) may run nested in here.
  virtual void ProcessMessages() = 0;
  // One period of the window's 250 ms timer, pumping messages meanwhile.
  virtual void TimedWait() = 0;
  virtual void Beep() = 0;
  // Whether the EEPROM box is checked right now.
  virtual bool EepromChecked() = 0;
};

}  // namespace veltra
