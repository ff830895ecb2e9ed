// SPDX-License-Identifier: MIT
// The main window drawn with Qt Widgets: the controls at their places, the
// window services the form asks for, and the user's actions forwarded to the
// form's handlers.
#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "ports/port_info.h"
#include "ports/port_name.h"
#include "ui/main_form.h"
#include "ui/main_form_layout.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QTimer;

namespace veltra {

// The window is laid out in pixels of a 120-dpi screen (ui/main_form_layout.h).
// Qt 6 already maps device-independent pixels to the screen (the device pixel
// ratio), and what it leaves over shows in the logical DPI: 96 on a plain
// screen on X11, Wayland and Windows, 72 on macOS, whose points are about as
// large as those pixels. So the layout is scaled by the logical DPI alone,
// never by the device pixel ratio as well: to 96 dpi, 0.8, on a plain screen.
// This is the screen resolution the layout is scaled to.
int LayoutDpi(int logicalDpi);

// Message texts break lines with LF CR (and sometimes CR LF); a box shows
// each such pair, or a lone CR or LF, as one line break.
QString DisplayText(const std::string& text);

// The ports `list` finds with `first` (the port named on the command line)
// in front, once, when it is not empty. A usb:VID:PID[:SERIAL] selector puts
// the one port that matches it in front, at each reading.
std::function<std::vector<PortInfo>()> PortsWithFirst(PortName first,
                                                      std::function<std::vector<PortInfo>()> list);

// The names the window starts with, the start port first: those of `ports`,
// behind an empty entry (no port) when `first` is a usb: selector that no
// adapter matches yet, so that no other line is picked in its stead; then
// `waiting` says which selector is waited for (else it is left empty).
std::vector<std::string> StartPortNames(const PortName& first, const std::vector<PortInfo>& ports,
                                        std::string& waiting);

class QtMainFormView : public QWidget, public TMainFormView {
  Q_OBJECT

 public:
  explicit QtMainFormView(QWidget* parent = nullptr);
  ~QtMainFormView() override;

  // The form that gets the user's actions; nullptr stops forwarding them.
  void SetForm(TMainForm* form) { form_ = form; }

  // The resolution the layout is scaled to, and the factor that makes.
  int Dpi() const { return dpi_; }
  double Scale() const { return static_cast<double>(dpi_) / kLayoutDpi; }

  // Where the port list comes from. Once set, the list is read again each
  // time it is opened, so that an adapter plugged in after the start shows
  // up; `known` is what the list was first filled from, for its tooltips.
  void SetPortSource(std::function<std::vector<PortInfo>()> source,
                     const std::vector<PortInfo>& known);

  // Every message box goes through here once it is built: exec() in the
  // program, something that looks at the box and returns in a test.
  std::function<void(QMessageBox&)> runMessageBox;

  // TMainFormView
  void SetCaption(const std::string& caption) override;
  void SetPortItems(const std::vector<std::string>& items) override;
  void SetPortIndex(int index) override;
  void SetSpeedItems(const std::vector<std::string>& items) override;
  void SetSpeedIndex(int index) override;
  void SetEepromChecked(bool checked) override;
  void SetStatusText(const std::string& text) override;
  void SetProgress(int position) override;
  void MessageBox(const std::string& caption, const std::string& text) override;
  void DetailedMessageBox(const std::string& caption, const std::string& text,
                          const std::string& detail) override;
  void ErrorBox(const std::string& caption, const std::string& text) override;
  void ProcessMessages() override;
  void WaitMessages() override;
  void SetTimerEnabled(bool enabled) override;
  void Beep() override;
  void CloseWindow() override;

 signals:
  // The user picked a port or confirmed a typed one; `name` is what a Write
  // opens. Sent right after the form's ComboBox2Change has run.
  void portChosen(const QString& name);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void Place(QWidget* widget, Control control);
  QWidget* Widget(Control control) const;
  void ShowBox(const std::string& caption, const std::string& text, int icon,
               const std::string& detail = {});
  void PortTyped(const QString& text);
  void PortConfirmed(const QString& port);
  // The entry whose field text is `shown`; -1 when none.
  int IndexShowing(const QString& shown) const;
  // Makes the box stand for `port`: its short name in the field, the whole
  // name in the tooltip, and the entry of that name picked where listed
  // (none where it is not).
  void ShowPort(const QString& port);
  void RefreshPorts();
  void Remember(const std::vector<PortInfo>& ports);
  void CentreOnScreen();

  TMainForm* form_ = nullptr;
  std::function<std::vector<PortInfo>()> portSource_;
  std::vector<PortInfo> knownPorts_;
  QString portName_;  // what the box stands for: the port a Write opens
  int dpi_ = kLayoutDpi;

  QComboBox* comboBox2_ = nullptr;
  QComboBox* comboBox1_ = nullptr;
  QCheckBox* checkBox1_ = nullptr;
  QPushButton* button2_ = nullptr;
  QProgressBar* progressBar1_ = nullptr;
  QPushButton* button3_ = nullptr;
  QLineEdit* edit2_ = nullptr;
  QLabel* image1_ = nullptr;
  QTimer* timer1_ = nullptr;
};

}  // namespace veltra
