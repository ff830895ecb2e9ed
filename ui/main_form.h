// SPDX-License-Identifier: MIT
// The tool's one window, as logic: settings, flags, handlers, start-up and
// close. A toolkit view (Qt, Win32, a test's fake) draws it and forwards the
// user's actions to the handlers below.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/downloader.h"
#include "engine/image.h"
#include "engine/window_services.h"
#include "serial/serial_port.h"

namespace veltra {

inline constexpr const char* kWindowCaption = "Veltra Loader ver 4.24(2C)";
inline constexpr const char* kApplicationTitle = "Loader";
inline constexpr const char* kStartStatus = "Select COM and push \"Write\"";
inline constexpr const char* kNoImageMessage = "No hex file specified or \n\rfile does not exist !";
inline constexpr int kTimerIntervalMs = 250;
inline constexpr const char* kWritingErrorMessage = "Writing error !";

// The speeds the (hidden) speed list offers; index 3 is the start value.
inline const std::vector<std::string>& SpeedItems() {
  static const std::vector<std::string> items{"2400", "4800", "9600", "19200", "38400", "56000"};
  return items;
}

// The entries of the port list: ComPortItems() of the ports present now on
// Windows; elsewhere the serial devices present now, by path.
std::vector<std::string> DefaultPortItems();

// The Windows port list: "COM1" to "COM12" always, in that order, then the
// ports of `present` numbered above 12, in number order, and `picked` among
// them when it is such a port: a pick stays in the list while it is picked,
// even when its adapter has gone (the next Write then says so). Names that
// are not COMn, and COM1 to COM12 found again, add nothing.
std::vector<std::string> ComPortItems(const std::vector<std::string>& present,
                                      const std::string& picked = "");

// What the window needs from the toolkit that draws it.
class TMainFormView {
 public:
  virtual ~TMainFormView() = default;

  virtual void SetCaption(const std::string& caption) = 0;
  virtual void SetPortItems(const std::vector<std::string>& items) = 0;
  // Setting the shown entry from code fires no change handler.
  virtual void SetPortIndex(int index) = 0;
  virtual void SetSpeedItems(const std::vector<std::string>& items) = 0;
  virtual void SetSpeedIndex(int index) = 0;
  // The box's look only: the form runs CheckBox1Click itself.
  virtual void SetEepromChecked(bool checked) = 0;
  virtual void SetStatusText(const std::string& text) = 0;
  virtual void SetProgress(int position) = 0;
  // Modal for the application, one OK button, no icon.
  virtual void MessageBox(const std::string& caption, const std::string& text) = 0;
  // The same box with `detail` as a second, smaller line under `text`, where
  // the toolkit's boxes have one; the others show the plain box.
  virtual void DetailedMessageBox(const std::string& caption, const std::string& text,
                                  const std::string& detail) {
    (void)detail;
    MessageBox(caption, text);
  }
  // The application's default error box: one OK button and an error icon.
  virtual void ErrorBox(const std::string& caption, const std::string& text) = 0;
  // Handle what is queued, then return.
  virtual void ProcessMessages() = 0;
  // Block until something arrives (a timer tick at the latest), handle it.
  virtual void WaitMessages() = 0;
  virtual void SetTimerEnabled(bool enabled) = 0;
  virtual void Beep() = 0;
  // Ask the toolkit to close the window; it will call FormCloseQuery.
  virtual void CloseWindow() = 0;
};

class TMainForm : public WindowServices {
 public:
  TMainForm(TMainFormView& view, PortOpener& opener, ResourceSource& resources,
            std::vector<std::string> portItems);

  // Event handlers, named after the controls that raise them.
  void FormCreate();
  void Button2Click();                            // Write
  void Button3Click();                            // Cancel
  void ComboBox2Change(const std::string& text);  // port list
  void ComboBox1Change(const std::string& text);  // speed list
  void CheckBox1Click();                          // EEPROM box, after its state changed
  void Timer1Timer();
  // True when the window may close now. During a Write it only asks the Write
  // to stop; the window closes once the Write has returned.
  bool FormCloseQuery();

  // The user toggled the EEPROM box (or code set it): runs CheckBox1Click
  // only when the state really changes.
  void SetCheckBox1Checked(bool checked);

  // WindowServices, for the engine.
  void SetStatusText(const std::string& text) override;
  void SetProgress(int position) override;
  void ShowMessage(const std::string& text) override;
  // The port's box, with the cause of the failure as its second line; the
  // status line takes the box's text and the progress bar goes to 0.
  void ShowPortMessage(const std::string& text, const PortFailure& failure) override;
  void ProcessMessages() override;
  void TimedWait() override;
  void Beep() override;
  bool EepromChecked() override { return checkBox1Checked_; }

  TSetup& Setup() { return engine_.Setup; }
  bool& CancelRequested() { return engine_.CancelRequested; }
  bool WriteActive() const { return engine_.WriteActive; }
  bool ImageReady() const { return imageReady_; }
  const TStringList* ImageLines() const { return imageLines_.get(); }
  bool PortOpen() { return engine_.Port().PortHandle != nullptr; }
  bool Timer1Enabled() const { return timer1Enabled_; }
  const std::vector<std::string>& PortItems() const { return portItems_; }

 private:
  void Release();

  TMainFormView& view_;
  ResourceSource& resources_;
  Downloader engine_;
  std::vector<std::string> portItems_;
  std::unique_ptr<TStringList> imageLines_;
  bool imageReady_ = false;
  bool checkBox1Checked_ = false;
  bool timer1Enabled_ = false;
  bool closePending_ = false;
};

}  // namespace veltra
