// SPDX-License-Identifier: MIT
#include "ui/win32/win32_view.h"
#include "ui/main_form.h"

#include <commctrl.h>

#include <algorithm>
#include <cstring>

#include "resources/resource.h"

namespace veltra {

namespace {

// The rows of the open lists, at the layout's resolution.
constexpr int kListItemHeight = 16;
constexpr COLORREF kNavy = RGB(0, 0, 128);
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;

int ScreenDpi() {
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : kLayoutDpi;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : kLayoutDpi;
}

}  // namespace

Win32MainFormView::Win32MainFormView(HINSTANCE instance) : instance_(instance) {}

Win32MainFormView::~Win32MainFormView() {
  form_ = nullptr;  // the form may be gone already; the window must not call it
  if (hwnd_) DestroyWindow(hwnd_);
  if (font_) DeleteObject(font_);
  if (picture_) DeleteObject(picture_);
}

bool Win32MainFormView::Create(TMainForm& form) {
  form_ = &form;
  dpi_ = ScreenDpi();

  INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);

  WNDCLASSEXA wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &Win32MainFormView::WindowProc;
  wc.hInstance = instance_;
  wc.hIcon = static_cast<HICON>(LoadImageA(instance_, MAKEINTRESOURCEA(IDI_VELTRA), IMAGE_ICON,
                                           GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON),
                                           0));
  wc.hIconSm = static_cast<HICON>(LoadImageA(instance_, MAKEINTRESOURCEA(IDI_VELTRA), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), 0));
  wc.hCursor = LoadCursorA(nullptr, MAKEINTRESOURCEA(32512));  // IDC_ARROW
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  wc.lpszClassName = kApplicationTitle;
  if (!RegisterClassExA(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;

  RECT frame{0, 0, Scale(kClientWidth), Scale(kClientHeight)};
  AdjustWindowRectEx(&frame, kWindowStyle, FALSE, 0);
  const int w = frame.right - frame.left;
  const int h = frame.bottom - frame.top;
  const int x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;

  // Created under the application's title; FormCreate puts the real caption.
  hwnd_ = CreateWindowExA(0, kApplicationTitle, kApplicationTitle, kWindowStyle, x, y, w, h,
                          nullptr, nullptr, instance_, this);
  if (!hwnd_) return false;

  // A negative height asks for the character height, not the cell's.
  font_ = CreateFontA(-Scale(kFontPixels), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                      OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                      DEFAULT_PITCH | FF_DONTCARE, "MS Sans Serif");
  CreateControls();
  PrepareImage();
  return true;
}

HWND Win32MainFormView::AddControl(DWORD exStyle, const char* cls, const char* text, DWORD style,
                                   veltra::Control control, int droppedHeight) {
  const ControlLayout& layout = LayoutOf(control);
  LayoutRect design = layout.rect;
  if (droppedHeight > 0) design.height = droppedHeight;
  const LayoutRect r = ScaleRect(design, dpi_);
  if (layout.shown) style |= WS_VISIBLE;
  if (layout.tabStop) style |= WS_TABSTOP;
  HWND c = CreateWindowExA(exStyle, cls, text, WS_CHILD | style, r.left, r.top, r.width, r.height,
                           hwnd_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(IdOf(control))),
                           instance_, nullptr);
  if (c && font_) SendMessageA(c, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  return c;
}

void Win32MainFormView::CreateControls() {
  // Creation order is tab order; hidden controls are passed over by Tab.
  // A list's window height includes its open list: room for its entries,
  // set again when they are filled (FillList).
  const DWORD list = WS_VSCROLL | CBS_DROPDOWNLIST;
  const int field = LayoutOf(veltra::Control::ComboBox2).rect.height;
  HWND ports = AddControl(0, "COMBOBOX", "", list, veltra::Control::ComboBox2,
                          field + 12 * kListItemHeight + 4);
  HWND speeds = AddControl(0, "COMBOBOX", "", list, veltra::Control::ComboBox1,
                           field + 6 * kListItemHeight + 4);
  // The open list's rows; some systems size them from the font regardless,
  // which at the design resolution comes to the same height.
  for (HWND c : {ports, speeds})
    if (c) SendMessageA(c, CB_SETITEMHEIGHT, 0, Scale(kListItemHeight));

  AddControl(0, "BUTTON", "EEPROM", BS_AUTOCHECKBOX, veltra::Control::CheckBox1);
  AddControl(0, "BUTTON", "Write", BS_PUSHBUTTON, veltra::Control::Button2);
  HWND bar = AddControl(0, PROGRESS_CLASSA, "", PBS_SMOOTH, veltra::Control::ProgressBar1);
  if (bar) SendMessageA(bar, PBM_SETRANGE32, 0, 100);
  AddControl(0, "BUTTON", "Cancel", BS_PUSHBUTTON, veltra::Control::Button3);
  AddControl(WS_EX_CLIENTEDGE, "EDIT", "", ES_AUTOHSCROLL, veltra::Control::Edit2);
  AddControl(0, "STATIC", "", SS_OWNERDRAW, veltra::Control::Image1);
}

void Win32MainFormView::PrepareImage() {
  if (picture_) DeleteObject(picture_);
  picture_ = nullptr;
  HBITMAP source = static_cast<HBITMAP>(
      LoadImageA(instance_, MAKEINTRESOURCEA(IDB_DEVICE), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  if (!source) return;
  BITMAP info{};
  GetObjectA(source, sizeof(info), &info);
  pictureSize_ = {info.bmWidth, info.bmHeight};

  // A transparent picture shows the face through every pixel of the colour of
  // its bottom-left pixel. Lay it over the face colour once, at its own size,
  // so that scaling later blends with the face and not with that colour.
  HDC screen = GetDC(hwnd_);
  HDC from = CreateCompatibleDC(screen);
  HDC to = CreateCompatibleDC(screen);
  picture_ = CreateCompatibleBitmap(screen, info.bmWidth, info.bmHeight);
  HGDIOBJ oldFrom = SelectObject(from, source);
  HGDIOBJ oldTo = SelectObject(to, picture_);
  RECT all{0, 0, info.bmWidth, info.bmHeight};
  FillRect(to, &all, GetSysColorBrush(COLOR_BTNFACE));
  const COLORREF key = GetPixel(from, 0, info.bmHeight - 1);
  TransparentBlt(to, 0, 0, info.bmWidth, info.bmHeight, from, 0, 0, info.bmWidth, info.bmHeight,
                 key);
  SelectObject(from, oldFrom);
  SelectObject(to, oldTo);
  DeleteDC(from);
  DeleteDC(to);
  ReleaseDC(hwnd_, screen);
  DeleteObject(source);
}

void Win32MainFormView::DrawImage(const DRAWITEMSTRUCT& item) {
  const RECT& r = item.rcItem;
  FillRect(item.hDC, &r, GetSysColorBrush(COLOR_BTNFACE));
  if (!picture_ || pictureSize_.cx <= 0 || pictureSize_.cy <= 0) return;

  // At its own size scaled to the screen like the rest of the window, made
  // smaller still where it would not fit the control, never cut off.
  const int boxW = r.right - r.left;
  const int boxH = r.bottom - r.top;
  int w = Scale(pictureSize_.cx);
  int h = Scale(pictureSize_.cy);
  if (w > boxW) {
    h = MulDiv(h, boxW, w);
    w = boxW;
  }
  if (h > boxH) {
    w = MulDiv(w, boxH, h);
    h = boxH;
  }

  HDC from = CreateCompatibleDC(item.hDC);
  HGDIOBJ old = SelectObject(from, picture_);
  if (w == pictureSize_.cx && h == pictureSize_.cy) {
    BitBlt(item.hDC, r.left, r.top, w, h, from, 0, 0, SRCCOPY);
  } else {
    SetStretchBltMode(item.hDC, HALFTONE);
    SetBrushOrgEx(item.hDC, 0, 0, nullptr);
    StretchBlt(item.hDC, r.left, r.top, w, h, from, 0, 0, pictureSize_.cx, pictureSize_.cy,
               SRCCOPY);
  }
  SelectObject(from, old);
  DeleteDC(from);
}

void Win32MainFormView::Show(int showCommand) {
  ShowWindow(hwnd_, showCommand);
  UpdateWindow(hwnd_);
  // The first control in tab order has the focus, as in a dialog.
  if (HWND first = Control(kIdComboBox2)) SetFocus(first);
}

void Win32MainFormView::Dispatch(MSG& msg) {
  // The dialog manager gives Tab, Shift+Tab, Space and Enter their usual
  // meaning among the controls.
  if (hwnd_ && IsDialogMessageA(hwnd_, &msg)) return;
  TranslateMessage(&msg);
  DispatchMessageA(&msg);
}

int Win32MainFormView::Run() {
  MSG msg;
  while (!quit_) {
    const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0) {
      quitCode_ = static_cast<int>(msg.wParam);
      break;
    }
    if (got == -1) break;
    Dispatch(msg);
  }
  return quitCode_;
}

void Win32MainFormView::ProcessMessages() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // Taken out of the queue here, so Run() must learn of it from us; the
      // pumping goes on, for the handler below us may still wait for a tick.
      quit_ = true;
      quitCode_ = static_cast<int>(msg.wParam);
      continue;
    }
    Dispatch(msg);
  }
}

void Win32MainFormView::WaitMessages() {
  WaitMessage();
  ProcessMessages();
}

LRESULT CALLBACK Win32MainFormView::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTA*>(lp);
    auto* self = static_cast<Win32MainFormView*>(cs->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<Win32MainFormView*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcA(hwnd, msg, wp, lp);
  return self->Handle(msg, wp, lp);
}

LRESULT Win32MainFormView::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND: OnCommand(LOWORD(wp), HIWORD(wp), reinterpret_cast<HWND>(lp)); return 0;
    case WM_TIMER:
      if (wp == kTimer1Id && form_) form_->Timer1Timer();
      return 0;
    case WM_CTLCOLOREDIT:
      if (GetDlgCtrlID(reinterpret_cast<HWND>(lp)) == kIdEdit2) {
        HDC dc = reinterpret_cast<HDC>(wp);
        SetTextColor(dc, kNavy);
        SetBkColor(dc, GetSysColor(COLOR_WINDOW));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
      }
      break;
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      if (item->CtlID == static_cast<UINT>(kIdImage1)) {
        DrawImage(*item);
        return TRUE;
      }
      break;
    }
    case WM_ACTIVATE:
      // Give the focus back to the control that had it (after a message box,
      // say), rather than to the window itself.
      if (LOWORD(wp) == WA_INACTIVE) {
        lastFocus_ = GetFocus();
      } else if (lastFocus_ && IsChild(hwnd_, lastFocus_)) {
        SetFocus(lastFocus_);
        return 0;
      }
      break;
    case WM_SYSCOLORCHANGE:
      PrepareImage();
      InvalidateRect(hwnd_, nullptr, TRUE);
      break;
    case WM_CLOSE:
      if (!form_ || form_->FormCloseQuery()) DestroyWindow(hwnd_);
      return 0;
    case WM_QUERYENDSESSION:
    case WM_ENDSESSION: return EndSession(msg, wp);
    case WM_DESTROY:
      KillTimer(hwnd_, kTimer1Id);
      PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY: {
      HWND gone = hwnd_;
      SetWindowLongPtrA(gone, GWLP_USERDATA, 0);
      hwnd_ = nullptr;
      return DefWindowProcA(gone, msg, wp, lp);
    }
    default: break;
  }
  return DefWindowProcA(hwnd_, msg, wp, lp);
}

void Win32MainFormView::OnCommand(int id, int code, HWND control) {
  if (!form_) return;
  if (id == IDOK) {
    // Enter, from the dialog manager: it clicks the push button that has the
    // focus, as it would in a dialog.
    HWND focus = GetFocus();
    id = focus ? GetDlgCtrlID(focus) : 0;
    if (id != kIdButton2 && id != kIdButton3) return;
    code = BN_CLICKED;
    control = focus;
  }
  switch (id) {
    case kIdComboBox2:
      if (code == CBN_DROPDOWN || code == CBN_SETFOCUS) {
        RefreshPorts();
        break;
      }
      // SELENDOK also comes when the entry already shown is picked again;
      // picking is what counts, so both are taken (the handler is idempotent).
      if (code == CBN_SELCHANGE || code == CBN_SELENDOK)
        form_->ComboBox2Change(SelectedText(control));
      break;
    case kIdComboBox1:
      if (code == CBN_SELCHANGE || code == CBN_SELENDOK)
        form_->ComboBox1Change(SelectedText(control));
      break;
    case kIdCheckBox1:
      if (code == BN_CLICKED)
        form_->SetCheckBox1Checked(SendMessageA(control, BM_GETCHECK, 0, 0) == BST_CHECKED);
      break;
    case kIdButton2:
      if (code == BN_CLICKED) form_->Button2Click();
      break;
    case kIdButton3:
      if (code == BN_CLICKED) form_->Button3Click();
      break;
    default: break;
  }
}

void Win32MainFormView::FillList(HWND list, const std::vector<std::string>& items) {
  if (!list) return;
  SendMessageA(list, CB_RESETCONTENT, 0, 0);
  for (const std::string& item : items)
    SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.c_str()));

  // A drop-down list's window height includes its open list: make room for
  // every entry, at the row height the system really uses.
  RECT r{};
  GetWindowRect(list, &r);
  const LRESULT field = SendMessageA(list, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0);
  const LRESULT row = SendMessageA(list, CB_GETITEMHEIGHT, 0, 0);
  if (field == CB_ERR || row == CB_ERR) return;
  const int rows = std::max<int>(1, static_cast<int>(items.size()));
  const int height = static_cast<int>(field) + rows * static_cast<int>(row) +
                     4 * GetSystemMetrics(SM_CYEDGE) + 2;
  SetWindowPos(list, nullptr, 0, 0, r.right - r.left, height,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32MainFormView::RefreshPorts() {
  HWND list = Control(kIdComboBox2);
  if (!portSource_ || !list) return;
  const std::string picked = SelectedText(list);
  const std::vector<std::string> items = ComPortItems(portSource_(), picked);
  std::vector<std::string> shown;
  const LRESULT count = SendMessageA(list, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    const LRESULT length = SendMessageA(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
    std::string text(length > 0 ? static_cast<std::size_t>(length) + 1 : 1, '\0');
    SendMessageA(list, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text.data()));
    text.resize(std::strlen(text.c_str()));
    shown.push_back(std::move(text));
  }
  if (items == shown) return;  // an open list that does not change does not flicker
  FillList(list, items);
  const auto at = std::find(items.begin(), items.end(), picked);
  // From code, so no change handler runs: the pick is what it was.
  SendMessageA(list, CB_SETCURSEL, at == items.end() ? static_cast<WPARAM>(-1) : at - items.begin(),
               0);
}

LRESULT Win32MainFormView::EndSession(UINT msg, WPARAM wp) {
  if (!form_) return msg == WM_QUERYENDSESSION ? TRUE : 0;
  if (msg == WM_QUERYENDSESSION) {
    // The session may still go on if another program objects: only a
    // running Write is asked to stop, as the close request would ask it, and
    // the window closes once it has returned. Idle, nothing is given up yet.
    if (form_->WriteActive()) form_->FormCloseQuery();
    return TRUE;
  }
  // WM_ENDSESSION: the session ends once this returns, and the process with
  // it. The close request releases the port now, unless a Write is still on
  // the stack below us; that one was told to stop at WM_QUERYENDSESSION and
  // sends nothing more, and its handle goes when the process does.
  if (wp && form_->FormCloseQuery()) DestroyWindow(hwnd_);
  return 0;
}

std::string Win32MainFormView::SelectedText(HWND list) const {
  const LRESULT index = SendMessageA(list, CB_GETCURSEL, 0, 0);
  if (index == CB_ERR) return {};
  const LRESULT length = SendMessageA(list, CB_GETLBTEXTLEN, index, 0);
  if (length == CB_ERR) return {};
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  SendMessageA(list, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

void Win32MainFormView::SetCaption(const std::string& caption) {
  SetWindowTextA(hwnd_, caption.c_str());
}

void Win32MainFormView::SetPortItems(const std::vector<std::string>& items) {
  FillList(Control(kIdComboBox2), items);
}

void Win32MainFormView::SetPortIndex(int index) {
  // CB_SETCURSEL sends no CBN_SELCHANGE: code never looks like the user.
  SendMessageA(Control(kIdComboBox2), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void Win32MainFormView::SetSpeedItems(const std::vector<std::string>& items) {
  FillList(Control(kIdComboBox1), items);
}

void Win32MainFormView::SetSpeedIndex(int index) {
  SendMessageA(Control(kIdComboBox1), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void Win32MainFormView::SetEepromChecked(bool checked) {
  // BM_SETCHECK sends no BN_CLICKED; the form runs its handler itself.
  SendMessageA(Control(kIdCheckBox1), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

void Win32MainFormView::SetStatusText(const std::string& text) {
  SetWindowTextA(Control(kIdEdit2), text.c_str());
}

void Win32MainFormView::SetProgress(int position) {
  SendMessageA(Control(kIdProgressBar1), PBM_SETPOS,
               static_cast<WPARAM>(std::clamp(position, 0, 100)), 0);
}

void Win32MainFormView::MessageBox(const std::string& caption, const std::string& text) {
  MessageBoxA(hwnd_, text.c_str(), caption.c_str(), MB_OK | MB_APPLMODAL);
}

void Win32MainFormView::ErrorBox(const std::string& caption, const std::string& text) {
  MessageBoxA(hwnd_, text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR);
}

void Win32MainFormView::SetTimerEnabled(bool enabled) {
  if (enabled)
    SetTimer(hwnd_, kTimer1Id, kTimerIntervalMs, nullptr);
  else
    KillTimer(hwnd_, kTimer1Id);
}

void Win32MainFormView::Beep() { MessageBeep(0); }

void Win32MainFormView::CloseWindow() {
  // Posted: this runs inside a handler, and the close must find it returned.
  if (hwnd_) PostMessageA(hwnd_, WM_CLOSE, 0, 0);
}

}  // namespace veltra
