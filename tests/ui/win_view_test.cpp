// SPDX-License-Identifier: MIT
// The Win32 window as Windows sees it: its real controls after FormCreate,
// what the user's actions reach, and the resources the executables carry.
// Windows need a display: under Wine, an X server (the CI runs Xvfb).
#include "resources/embedded.h"
#include "serial/serial_port.h"
#include "ui/main_form.h"
#include "ui/main_form_layout.h"
#include "ui/win32/win32_view.h"

#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/image.h"
#include "tests/support/fakes.h"
#include "veltra_version.h"

namespace veltra {
namespace {

class NoPorts : public PortOpener {
 public:
  std::unique_ptr<SerialPort> Open(const std::string&) override { return nullptr; }
};

std::string TextOf(HWND w) {
  char buf[256] = {};
  GetWindowTextA(w, buf, sizeof(buf));
  return buf;
}

std::string ClassOf(HWND w) {
  char buf[64] = {};
  GetClassNameA(w, buf, sizeof(buf));
  return buf;
}

std::vector<std::string> ListItems(HWND combo) {
  std::vector<std::string> items;
  const LRESULT n = SendMessageA(combo, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    char buf[64] = {};
    SendMessageA(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buf));
    items.push_back(buf);
  }
  return items;
}

class WinViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A window of an earlier test left its WM_QUIT behind.
    MSG stale;
    while (PeekMessageA(&stale, nullptr, 0, 0, PM_REMOVE)) {
    }
    if (!view.Create(form)) {
      char display[8];
      if (GetEnvironmentVariableA("DISPLAY", display, sizeof(display)) == 0)
        GTEST_SKIP() << "no display to create windows on (under Wine: start an X server)";
      FAIL() << "the window could not be created";
    }
    form.FormCreate();
    // Left hidden: without a window manager Wine waits seconds for each
    // shown window to go. Whether a control shows is its WS_VISIBLE style.
    view.ProcessMessages();
  }

  // Where a control is, in design units of the client area.
  RECT DesignRect(ControlId id) {
    RECT r{};
    HWND c = view.Control(id);
    GetWindowRect(c, &r);
    MapWindowPoints(nullptr, view.Window(), reinterpret_cast<POINT*>(&r), 2);
    return r;
  }

  void Command(ControlId id, int code) {
    SendMessageA(view.Window(), WM_COMMAND, MAKEWPARAM(id, code),
                 reinterpret_cast<LPARAM>(view.Control(id)));
  }

  NoPorts opener;
  EmbeddedResources resources;
  Win32MainFormView view{GetModuleHandleA(nullptr)};
  TMainForm form{view, opener, resources, DefaultPortItems()};
};

TEST_F(WinViewTest, TheWindowIsFixedCentredAndScaledToTheScreen) {
  HWND w = view.Window();
  EXPECT_EQ(TextOf(w), "Veltra Loader ver 4.24(2C)");
  const LONG style = GetWindowLongA(w, GWL_STYLE);
  EXPECT_TRUE(style & WS_CAPTION);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_FALSE(style & WS_THICKFRAME);
  EXPECT_FALSE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);

  // Written out, not scaled here: the form's size at 120 dpi, and what it
  // comes to at 96 (as measured under Wine).
  RECT client{};
  GetClientRect(w, &client);
  if (view.Dpi() != 96 && view.Dpi() != 120) GTEST_SKIP() << "a screen of " << view.Dpi() << " dpi";
  EXPECT_EQ(client.right, view.Dpi() == 120 ? 307 : 246);
  EXPECT_EQ(client.bottom, view.Dpi() == 120 ? 166 : 133);

  RECT outer{};
  GetWindowRect(w, &outer);
  const int cx = (outer.left + outer.right) / 2;
  const int cy = (outer.top + outer.bottom) / 2;
  EXPECT_NEAR(cx, GetSystemMetrics(SM_CXSCREEN) / 2, 1);
  EXPECT_NEAR(cy, GetSystemMetrics(SM_CYSCREEN) / 2, 1);

  EXPECT_EQ(GetClassLongPtrA(w, GCLP_HBRBACKGROUND), COLOR_BTNFACE + 1);
  EXPECT_NE(GetClassLongPtrA(w, GCLP_HICON), 0);
}

TEST_F(WinViewTest, ControlsSitWhereTheLayoutPutsThem) {
  struct Expect {
    Control control;
    const char* cls;
    const char* text;
    LayoutRect at120, at96;  // the form's own numbers; on a 96-dpi screen, edges rounded
  };
  const Expect table[] = {
      {Control::ComboBox2, "ComboBox", nullptr, {216, 64, 81, 24}, {173, 51, 65, 19}},
      {Control::ComboBox1, "ComboBox", nullptr, {192, 77, 84, 24}, {154, 62, 67, 19}},
      {Control::CheckBox1, "Button", "EEPROM", {93, 55, 85, 21}, {74, 44, 68, 17}},
      {Control::Button2, "Button", "Write", {216, 96, 81, 24}, {173, 77, 65, 19}},
      {Control::ProgressBar1, PROGRESS_CLASSA, nullptr, {8, 32, 290, 24}, {6, 26, 232, 19}},
      {Control::Button3, "Button", "Cancel", {216, 132, 80, 24}, {173, 106, 64, 19}},
      {Control::Edit2, "Edit", "Select COM and push \"Write\"", {8, 4, 290, 24}, {6, 3, 232, 19}},
      {Control::Image1, "Static", nullptr, {8, 64, 193, 89}, {6, 51, 155, 71}},
  };
  if (view.Dpi() != 96 && view.Dpi() != 120) GTEST_SKIP() << "a screen of " << view.Dpi() << " dpi";
  const bool design = view.Dpi() == 120;
  HFONT font = reinterpret_cast<HFONT>(SendMessageA(view.Control(kIdButton2), WM_GETFONT, 0, 0));
  ASSERT_NE(font, nullptr);
  LOGFONTA lf{};
  GetObjectA(font, sizeof(lf), &lf);
  EXPECT_EQ(lf.lfHeight, design ? -14 : -11);
  EXPECT_STREQ(lf.lfFaceName, "MS Sans Serif");

  for (const Expect& e : table) {
    const ControlLayout& layout = LayoutOf(e.control);
    SCOPED_TRACE(layout.name);
    HWND c = view.Control(IdOf(e.control));
    ASSERT_NE(c, nullptr);
    EXPECT_STRCASEEQ(ClassOf(c).c_str(), e.cls);
    const RECT r = DesignRect(IdOf(e.control));
    const LayoutRect want = design ? e.at120 : e.at96;
    EXPECT_EQ(r.left, want.left);
    EXPECT_EQ(r.top, want.top);
    EXPECT_EQ(r.right - r.left, want.width);
    // A drop-down list's height is its open list's.
    if (std::strcmp(e.cls, "ComboBox") != 0) {
      EXPECT_EQ(r.bottom - r.top, want.height);
    }
    const LONG style = GetWindowLongA(c, GWL_STYLE);
    EXPECT_EQ((style & WS_VISIBLE) != 0, layout.shown);
    EXPECT_EQ((style & WS_TABSTOP) != 0, layout.tabStop);
    if (e.text) {
      EXPECT_EQ(TextOf(c), e.text);
    }
    if (e.control != Control::Image1) {
      EXPECT_EQ(SendMessageA(c, WM_GETFONT, 0, 0), reinterpret_cast<LRESULT>(font));
    }
  }

  for (ControlId id : {kIdComboBox2, kIdComboBox1})
    EXPECT_EQ(GetWindowLongA(view.Control(id), GWL_STYLE) & 3, CBS_DROPDOWNLIST);
  EXPECT_TRUE(GetWindowLongA(view.Control(kIdProgressBar1), GWL_STYLE) & PBS_SMOOTH);
  EXPECT_EQ(GetWindowLongA(view.Control(kIdCheckBox1), GWL_STYLE) & BS_TYPEMASK, BS_AUTOCHECKBOX);
}

TEST_F(WinViewTest, FormCreateFillsTheControls) {
  HWND ports = view.Control(kIdComboBox2);
  std::vector<std::string> com;
  for (int i = 1; i <= 12; ++i) com.push_back("COM" + std::to_string(i));
  EXPECT_EQ(ListItems(ports), com);
  EXPECT_EQ(SendMessageA(ports, CB_GETCURSEL, 0, 0), 0);

  HWND speeds = view.Control(kIdComboBox1);
  EXPECT_EQ(ListItems(speeds), SpeedItems());
  EXPECT_EQ(SendMessageA(speeds, CB_GETCURSEL, 0, 0), 3);

  EXPECT_EQ(SendMessageA(view.Control(kIdCheckBox1), BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_EQ(form.Setup().Eeprom, 1);

  HWND bar = view.Control(kIdProgressBar1);
  EXPECT_EQ(SendMessageA(bar, PBM_GETPOS, 0, 0), 0);
  EXPECT_EQ(SendMessageA(bar, PBM_GETRANGE, TRUE, 0), 0);
  EXPECT_EQ(SendMessageA(bar, PBM_GETRANGE, FALSE, 0), 100);

  // The built-in image came out of this executable's own resources.
  ASSERT_TRUE(form.ImageReady());
  ASSERT_NE(form.ImageLines(), nullptr);
  EXPECT_EQ(form.ImageLines()->size(), 1026u);
}

TEST_F(WinViewTest, StatusAndProgressReachTheControls) {
  form.SetStatusText("Writing, please wait !");
  form.SetProgress(42);
  EXPECT_EQ(TextOf(view.Control(kIdEdit2)), "Writing, please wait !");
  EXPECT_EQ(SendMessageA(view.Control(kIdProgressBar1), PBM_GETPOS, 0, 0), 42);

  // The status line is drawn in navy.
  HDC dc = GetDC(view.Control(kIdEdit2));
  SetTextColor(dc, RGB(255, 0, 0));
  SendMessageA(view.Window(), WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(dc),
               reinterpret_cast<LPARAM>(view.Control(kIdEdit2)));
  EXPECT_EQ(GetTextColor(dc), RGB(0, 0, 128));
  ReleaseDC(view.Control(kIdEdit2), dc);
}

TEST_F(WinViewTest, TabWalksTheShownControlsInOrder) {
  HWND w = view.Window();
  // Where the layout has Tab stop, round to the first again.
  std::vector<int> stops;
  for (const ControlLayout& l : kMainFormLayout)
    if (l.inTabOrder && l.tabStop && l.shown) stops.push_back(IdOf(l.control));
  ASSERT_FALSE(stops.empty());
  stops.push_back(stops.front());
  std::vector<int> order;
  HWND c = view.Control(kIdComboBox2);
  for (std::size_t i = 0; i < stops.size(); ++i) {
    order.push_back(GetDlgCtrlID(c));
    c = GetNextDlgTabItem(w, c, FALSE);
  }
  EXPECT_EQ(order, stops);
}

TEST_F(WinViewTest, UserActionsReachTheHandlers) {
  form.CancelRequested() = false;
  HWND ports = view.Control(kIdComboBox2);
  SendMessageA(ports, CB_SETCURSEL, 11, 0);
  Command(kIdComboBox2, CBN_SELCHANGE);
  EXPECT_EQ(form.Setup().PortName, "COM12");
  EXPECT_TRUE(form.CancelRequested());

  form.CancelRequested() = false;
  Command(kIdButton3, BN_CLICKED);
  EXPECT_TRUE(form.CancelRequested());

  // Enter reaches the window as IDOK and clicks the focused button.
  form.CancelRequested() = false;
  SetFocus(view.Control(kIdButton3));
  SendMessageA(view.Window(), WM_COMMAND, IDOK, 0);
  EXPECT_TRUE(form.CancelRequested());

  form.CancelRequested() = false;
  SendMessageA(view.Control(kIdCheckBox1), BM_SETCHECK, BST_UNCHECKED, 0);
  Command(kIdCheckBox1, BN_CLICKED);
  EXPECT_EQ(form.Setup().Eeprom, 0);
  EXPECT_TRUE(form.CancelRequested());

  // Code that shows an entry is not the user picking one.
  form.CancelRequested() = false;
  form.Setup().PortName = "COM3";
  view.SetPortIndex(5);
  view.ProcessMessages();
  EXPECT_EQ(form.Setup().PortName, "COM3");
  EXPECT_FALSE(form.CancelRequested());
}

TEST_F(WinViewTest, TimedWaitLastsOneTimerPeriod) {
  const auto start = std::chrono::steady_clock::now();
  form.TimedWait();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  EXPECT_GE(ms, 240) << "took " << ms << " ms, allowed 240 to under 1000 ms";
  EXPECT_LT(ms, 1000) << "took " << ms << " ms, allowed 240 to under 1000 ms";
  EXPECT_FALSE(form.Timer1Enabled());
}

TEST_F(WinViewTest, CloseReleasesAndEndsTheLoop) {
  view.CloseWindow();
  EXPECT_EQ(view.Run(), 0);
  EXPECT_EQ(view.Window(), nullptr);
  EXPECT_EQ(form.ImageLines(), nullptr);
}

TEST_F(WinViewTest, ThePortListIsReadAgainAtEachDropDownAndKeepsThePick) {
  std::vector<std::string> present;
  view.SetPortSource([&present] { return present; });
  HWND ports = view.Control(kIdComboBox2);
  const auto dropDown = [&] { Command(kIdComboBox2, CBN_DROPDOWN); };
  const auto pick = [&](const std::string& name) {
    const std::vector<std::string> items = ListItems(ports);
    const auto at = std::find(items.begin(), items.end(), name);
    ASSERT_NE(at, items.end()) << name;
    SendMessageA(ports, CB_SETCURSEL, static_cast<WPARAM>(at - items.begin()), 0);
    Command(kIdComboBox2, CBN_SELCHANGE);
  };
  const auto shown = [&] {
    char buf[64] = {};
    const LRESULT i = SendMessageA(ports, CB_GETCURSEL, 0, 0);
    if (i != CB_ERR) SendMessageA(ports, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(buf));
    return std::string(buf);
  };

  // Plugged in after the start: there at the next drop-down, after COM12.
  present = {"COM3", "COM17", "COM13"};
  form.CancelRequested() = false;
  dropDown();
  EXPECT_EQ(ListItems(ports), ComPortItems({"COM13", "COM17"}));
  EXPECT_EQ(shown(), "COM1");
  EXPECT_EQ(form.Setup().PortName, "COM1");
  EXPECT_FALSE(form.CancelRequested()) << "reading the list is not the user picking";

  pick("COM17");
  EXPECT_EQ(form.Setup().PortName, "COM17");
  present = {"COM13", "COM14", "COM17"};
  Command(kIdComboBox2, CBN_SETFOCUS);  // the arrow keys see it too
  EXPECT_EQ(ListItems(ports), ComPortItems({"COM13", "COM14", "COM17"}));
  EXPECT_EQ(shown(), "COM17") << "the pick stays while its port is there";

  // Gone: a port that is not picked leaves the list; the pick stays shown
  // until another is picked.
  present = {"COM14"};
  dropDown();
  EXPECT_EQ(ListItems(ports), ComPortItems({"COM14", "COM17"}));
  EXPECT_EQ(shown(), "COM17");
  pick("COM2");
  dropDown();
  EXPECT_EQ(ListItems(ports), ComPortItems({"COM14"}));
  EXPECT_EQ(shown(), "COM2");
  EXPECT_EQ(form.Setup().PortName, "COM2");
}

// A log-off or shutdown during a Write does what the close request does:
// the Write stops without sending anything more, the port is released and
// the window closes once the Write has returned.
TEST_F(WinViewTest, EndOfSessionDuringAWriteIsTheCloseRequest) {
  testing::EventLog log;
  testing::FakeDevice device;
  device.script.helloAnsweredFrom = 0;
  testing::FakeOpener ports{log, device};
  Win32MainFormView writing{GetModuleHandleA(nullptr)};
  TMainForm writer{writing, ports, resources, DefaultPortItems()};
  ASSERT_TRUE(writing.Create(writer));
  writer.FormCreate();
  ASSERT_TRUE(writer.ImageReady());

  // Both come while the reset pulse pumps, as they would when the session
  // ends in the middle of it.
  PostMessageA(writing.Window(), WM_QUERYENDSESSION, 0, 0);
  PostMessageA(writing.Window(), WM_ENDSESSION, TRUE, 0);
  writer.Button2Click();
  EXPECT_FALSE(writer.WriteActive());
  EXPECT_EQ(ports.opened, std::vector<std::string>{"COM1"});
  EXPECT_EQ(log.Only("DTR+").size(), 1u) << "the Write had begun its reset pulse";
  EXPECT_EQ(device.hellos, 0) << "nothing is sent once the session ends";
  EXPECT_TRUE(device.received.empty());
  EXPECT_EQ(writing.Run(), 0) << "the window closes after the Write";
  EXPECT_EQ(writing.Window(), nullptr);
  EXPECT_EQ(ports.openCount, 0) << "the port is released";
  EXPECT_EQ(writer.ImageLines(), nullptr);
}

// The real window with its real status line; only the box is recorded
// instead of waiting for a click, with what the status line showed under it.
class BoxRecordingView : public Win32MainFormView {
 public:
  using Win32MainFormView::Win32MainFormView;
  void MessageBox(const std::string&, const std::string& text) override {
    boxes.push_back(text);
    statusUnderBox = TextOf(Control(kIdEdit2));
  }
  std::vector<std::string> boxes;
  std::string statusUnderBox;
};

TEST_F(WinViewTest, AFailedOpenAfterAGoodWriteShowsTheBoxTextOnTheStatusLine) {
  testing::EventLog log;
  testing::FakeDevice device;
  testing::FakeOpener ports{log, device};
  BoxRecordingView writing{GetModuleHandleA(nullptr)};
  TMainForm writer{writing, ports, resources, DefaultPortItems()};
  ASSERT_TRUE(writing.Create(writer));
  writer.FormCreate();
  writer.Button2Click();
  ASSERT_EQ(TextOf(writing.Control(kIdEdit2)), "End of writing. All OK !");
  ASSERT_EQ(SendMessageA(writing.Control(kIdProgressBar1), PBM_GETPOS, 0, 0), 100);

  ports.exists = false;
  writer.Button2Click();
  EXPECT_EQ(writing.boxes, std::vector<std::string>{"Open port error !"});
  EXPECT_EQ(writing.statusUnderBox, "Open port error !");
  EXPECT_EQ(TextOf(writing.Control(kIdEdit2)), "Open port error !");
  EXPECT_EQ(SendMessageA(writing.Control(kIdProgressBar1), PBM_GETPOS, 0, 0), 0);
  writing.CloseWindow();
  EXPECT_EQ(writing.Run(), 0);
}

TEST_F(WinViewTest, EndOfSessionWhileIdleReleasesAndCloses) {
  // Asked only: another program may still keep the session going.
  EXPECT_EQ(SendMessageA(view.Window(), WM_QUERYENDSESSION, 0, 0), TRUE);
  EXPECT_NE(view.Window(), nullptr);
  EXPECT_NE(form.ImageLines(), nullptr);
  // Ended after all: as the close request.
  SendMessageA(view.Window(), WM_ENDSESSION, FALSE, 0);
  EXPECT_NE(view.Window(), nullptr) << "a session that goes on keeps the window";
  SendMessageA(view.Window(), WM_ENDSESSION, TRUE, 0);
  EXPECT_EQ(view.Window(), nullptr);
  EXPECT_EQ(form.ImageLines(), nullptr);
  EXPECT_EQ(view.Run(), 0);
}

// ---------------------------------------------------------------------------
// What every executable that links veltra_resources carries.

TEST(WinResources, TheImageIsAnRcdataResourceOfTheExecutable) {
  EmbeddedResources resources;
  const std::optional<std::string> text = resources.Find("PICPROG");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 46110u);
  EXPECT_EQ(text->substr(0, 17), ":020000040000FA\r\n");
  EXPECT_EQ(text->substr(text->size() - 13), ":00000001FF\r\n");
  EXPECT_EQ(SplitLines(*text).size(), 1026u);
  EXPECT_FALSE(resources.Find("NOPE").has_value());
}

TEST(WinResources, TheVersionRecord) {
  char path[MAX_PATH];
  ASSERT_NE(GetModuleFileNameA(nullptr, path, MAX_PATH), 0u);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  ASSERT_NE(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &len));
  // The numbers are the project's one version, as --version prints it.
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(kVersion, "%u.%u.%u", &major, &minor, &patch), 3) << kVersion;
  EXPECT_EQ(fixed->dwFileVersionMS, major << 16 | minor) << kVersion;
  EXPECT_EQ(fixed->dwFileVersionLS, patch << 16) << kVersion;
  EXPECT_EQ(fixed->dwProductVersionMS, major << 16 | minor) << kVersion;
  EXPECT_EQ(fixed->dwProductVersionLS, patch << 16) << kVersion;

  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &len));
  ASSERT_GE(len, 4u);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 1252);

  const std::pair<const char*, const char*> strings[] = {
      {"FileVersion", "1.0.0.0"}, {"ProductVersion", "1.0.0.0"}, {"CompanyName", ""},
      {"FileDescription", ""},    {"InternalName", ""},          {"LegalCopyright", ""},
      {"LegalTrademarks", ""},    {"OriginalFilename", ""},      {"ProductName", ""},
      {"Comments", ""},
  };
  for (const auto& [name, want] : strings) {
    SCOPED_TRACE(name);
    const std::string key = std::string("\\StringFileInfo\\040904E4\\") + name;
    char* value = nullptr;
    len = 0;
    // An empty entry may be reported with or without its one NUL.
    if (!VerQueryValueA(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &len)) {
      ADD_FAILURE() << "missing";
      continue;
    }
    EXPECT_EQ(std::string(value, len > 0 ? std::strlen(value) : 0), want);
  }
}

}  // namespace
}  // namespace veltra
