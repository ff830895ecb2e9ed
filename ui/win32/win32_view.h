// SPDX-License-Identifier: MIT
// The tool's window drawn with plain Win32 controls. It owns the top-level
// window and its controls and forwards what the user does to TMainForm.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/windows_api.h"
#include "ui/main_form.h"
#include "ui/main_form_layout.h"

namespace veltra {

// Control identifiers, in the layout's order (tab order). None is IDOK or
// IDCANCEL, which the dialog manager sends for Enter and Esc.
enum ControlId : int {
  kIdComboBox2 = 101,  // port list
  kIdComboBox1,        // speed list (hidden)
  kIdCheckBox1,        // EEPROM (hidden)
  kIdButton2,          // Write
  kIdProgressBar1,
  kIdButton3,  // Cancel
  kIdEdit2,    // status line
  kIdImage1,
};

constexpr ControlId IdOf(Control control) {
  return static_cast<ControlId>(kIdComboBox2 + static_cast<int>(control));
}
static_assert(IdOf(Control::Image1) == kIdImage1 && IdOf(Control::Edit2) == kIdEdit2);

inline constexpr UINT_PTR kTimer1Id = 1;

class Win32MainFormView : public TMainFormView {
 public:
  explicit Win32MainFormView(HINSTANCE instance);
  ~Win32MainFormView() override;
  Win32MainFormView(const Win32MainFormView&) = delete;
  Win32MainFormView& operator=(const Win32MainFormView&) = delete;

  // Registers the class and creates the window with all its controls, still
  // hidden, so that FormCreate finds them. False when Windows refused.
  bool Create(TMainForm& form);
  void Show(int showCommand);
  // The message loop, until the window is gone; returns WM_QUIT's code.
  int Run();

  // Where the port list comes from: the COM ports present now. Once set, the
  // list is read again each time it drops down or takes the focus (so the
  // arrow keys reach a port plugged in after the start too), and shows
  // ComPortItems() of it, the pick kept.
  void SetPortSource(std::function<std::vector<std::string>()> source) {
    portSource_ = std::move(source);
  }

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
  void ErrorBox(const std::string& caption, const std::string& text) override;
  void ProcessMessages() override;
  void WaitMessages() override;
  void SetTimerEnabled(bool enabled) override;
  void Beep() override;
  void CloseWindow() override;

  HWND Window() const { return hwnd_; }
  HWND Control(ControlId id) const { return GetDlgItem(hwnd_, id); }
  int Dpi() const { return dpi_; }
  // A length of the layout on this screen.
  int Scale(int v) const { return ScaleLength(v, dpi_); }
  bool QuitSeen() const { return quit_; }

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);
  void OnCommand(int id, int code, HWND control);
  void CreateControls();
  // At its place in the layout, shown and a tab stop as the layout has it;
  // `droppedHeight` (at the layout's resolution) for a drop-down list.
  HWND AddControl(DWORD exStyle, const char* cls, const char* text, DWORD style,
                  veltra::Control control, int droppedHeight = 0);
  void FillList(HWND list, const std::vector<std::string>& items);
  void RefreshPorts();
  // Log-off or shutdown: WM_QUERYENDSESSION and WM_ENDSESSION.
  LRESULT EndSession(UINT msg, WPARAM wp);
  std::string SelectedText(HWND list) const;
  void Dispatch(MSG& msg);
  void PrepareImage();
  void DrawImage(const DRAWITEMSTRUCT& item);

  HINSTANCE instance_;
  TMainForm* form_ = nullptr;
  std::function<std::vector<std::string>()> portSource_;
  HWND hwnd_ = nullptr;
  HWND lastFocus_ = nullptr;
  HFONT font_ = nullptr;
  HBITMAP picture_ = nullptr;  // device.bmp over the face colour, at its own size
  SIZE pictureSize_{};
  int dpi_ = kLayoutDpi;
  bool quit_ = false;
  int quitCode_ = 0;
};

// The program: creates the window, runs FormCreate and the message loop.
int RunLoader(HINSTANCE instance, int showCommand);

}  // namespace veltra
