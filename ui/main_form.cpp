// SPDX-License-Identifier: MIT
#include "ui/main_form.h"

#include <algorithm>
#include <map>

#include "diagnosis/port_diagnosis.h"
#include "diagnosis/write_cause.h"
#include "ports/port_list.h"

namespace veltra {

std::vector<std::string> DefaultPortItems() {
#ifdef _WIN32
  return ComPortItems(ListPorts());
#else
  return ListPorts();
#endif
}

namespace {

// n of "COMn" (digits only, no leading zero), or 0.
unsigned long ComNumber(const std::string& name) {
  if (name.size() < 4 || name.size() > 12 || name.compare(0, 3, "COM") != 0 || name[3] == '0')
    return 0;
  unsigned long n = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + static_cast<unsigned long>(name[i] - '0');
  }
  return n;
}

}  // namespace

std::vector<std::string> ComPortItems(const std::vector<std::string>& present,
                                      const std::string& picked) {
  constexpr unsigned long kFixed = 12;
  std::vector<std::string> items;
  for (unsigned long i = 1; i <= kFixed; ++i) items.push_back("COM" + std::to_string(i));
  std::map<unsigned long, std::string> above;
  for (const std::string& name : present)
    if (ComNumber(name) > kFixed) above.emplace(ComNumber(name), name);
  if (ComNumber(picked) > kFixed) above.emplace(ComNumber(picked), picked);
  for (auto& entry : above) items.push_back(std::move(entry.second));
  return items;
}

namespace {

int IndexOf(const std::vector<std::string>& items, const std::string& text) {
  auto it = std::find(items.begin(), items.end(), text);
  return it == items.end() ? -1 : static_cast<int>(it - items.begin());
}

}  // namespace

TMainForm::TMainForm(TMainFormView& view, PortOpener& opener, ResourceSource& resources,
                     std::vector<std::string> portItems)
    : view_(view),
      resources_(resources),
      engine_(*this, opener),
      portItems_(std::move(portItems)) {}

void TMainForm::FormCreate() {
  engine_.WriteActive = false;
  view_.SetCaption(kWindowCaption);

  // The first entry of the list is the start port ("COM1" on Windows).
  Setup().PortName = portItems_.empty() ? std::string() : portItems_.front();
  Setup().BaudRate = "19200";
  Setup().Eeprom = 0;

  view_.SetPortItems(portItems_);
  view_.SetPortIndex(IndexOf(portItems_, Setup().PortName));
  view_.SetSpeedItems(SpeedItems());
  view_.SetSpeedIndex(IndexOf(SpeedItems(), Setup().BaudRate));
  view_.SetStatusText(kStartStatus);
  view_.SetProgress(0);

  // Set from the settings first (unchecked), then checked: the change of
  // state is what runs CheckBox1Click and turns the option on.
  SetCheckBox1Checked(Setup().Eeprom == 1);
  SetCheckBox1Checked(true);

  auto lines = std::make_unique<TStringList>();
  std::string error;
  if (LoadImageResource(resources_, kImageResourceName, *lines, error)) {
    imageLines_ = std::move(lines);
    imageReady_ = true;
  } else {
    view_.ErrorBox(kApplicationTitle, error);
  }
}

void TMainForm::Button2Click() {
  if (!imageReady_ || !imageLines_) {
    ShowMessage(kNoImageMessage);
    return;
  }
  engine_.Programing(*imageLines_);
  // A close asked for during the Write waited for it; only the outermost
  // Write may finish it (a nested click returns while the Write still runs).
  if (closePending_ && !engine_.WriteActive) {
    closePending_ = false;
    engine_.CloseRequested = false;
    view_.CloseWindow();
  }
}

void TMainForm::Button3Click() { engine_.CancelRequested = true; }

void TMainForm::ComboBox2Change(const std::string& text) {
  engine_.CancelRequested = true;
  Setup().PortName = text;
}

void TMainForm::ComboBox1Change(const std::string& text) {
  engine_.CancelRequested = true;
  Setup().BaudRate = text;
}

void TMainForm::CheckBox1Click() {
  engine_.CancelRequested = true;
  Setup().Eeprom = checkBox1Checked_ ? 1 : 0;
}

void TMainForm::SetCheckBox1Checked(bool checked) {
  if (checked == checkBox1Checked_) return;
  checkBox1Checked_ = checked;
  view_.SetEepromChecked(checked);
  CheckBox1Click();
}

void TMainForm::Timer1Timer() {
  timer1Enabled_ = false;
  view_.SetTimerEnabled(false);
}

bool TMainForm::FormCloseQuery() {
  engine_.CancelRequested = true;
  if (engine_.WriteActive) {
    // The Write is on the stack below us and still holds the port and the
    // image: let it stop and return first. The close must outlast the start
    // of the hello wait, which drops plain cancels.
    engine_.CloseRequested = true;
    closePending_ = true;
    return false;
  }
  Release();
  return true;
}

void TMainForm::Release() {
  engine_.Port().CloseCom();
  imageLines_.reset();
  imageReady_ = false;
}

void TMainForm::SetStatusText(const std::string& text) { view_.SetStatusText(text); }
void TMainForm::SetProgress(int position) { view_.SetProgress(position); }
void TMainForm::ShowMessage(const std::string& text) {
  // The engine's last box of a failed transfer: under it, why it failed and
  // what the device now holds, as the command line says them.
  const WriteResult& result = engine_.LastResult();
  if (text == kWritingErrorMessage && engine_.WriteActive &&
      result.outcome != WriteOutcome::Written) {
    std::string detail = ExplainResult(result, imageLines_.get());
    if (result.outcome == WriteOutcome::DeviceGone) {
      const SerialPort* port = engine_.Port().PortHandle.get();
      const std::string lost = port ? port->LostReason() : "";
      detail += lost.empty() ? " (the port hung up)" : " (" + lost + ")";
    }
    if (const std::string partly = PartlyWrittenLine(result); !partly.empty())
      detail += "; " + partly;
    view_.DetailedMessageBox(kWindowCaption, text, detail);
    return;
  }
  view_.MessageBox(kWindowCaption, text);
}
void TMainForm::ShowPortMessage(const std::string& text, const PortFailure& failure) {
  // The status line still shows how the last Write ended; left so, a port
  // that would not open reads as "End of writing. All OK !" once the box is
  // gone. It says what failed instead, before the box and after it.
  view_.SetStatusText(text);
  view_.SetProgress(0);
  view_.DetailedMessageBox(kWindowCaption, text, DescribePortFailure(failure));
}
void TMainForm::ProcessMessages() { view_.ProcessMessages(); }
void TMainForm::Beep() { view_.Beep(); }

void TMainForm::TimedWait() {
  timer1Enabled_ = true;
  view_.SetTimerEnabled(true);
  while (timer1Enabled_) view_.WaitMessages();
}

}  // namespace veltra
