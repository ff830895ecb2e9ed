// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "ports/port_list.h"
#include "tests/support/fakes.h"
#include "ui/main_form.h"
#include "ui/main_form_layout.h"

namespace veltra::testing {
namespace {

const std::string kImage =
    ":020000040000FA\r\n:020010003412A8\r\n:0200200078563E\r\n:00000001FF\r\n";

class FakeSource : public ResourceSource {
 public:
  std::optional<std::string> Find(const std::string& name) override {
    if (name == "PICPROG" && present) return text;
    return std::nullopt;
  }
  bool present = true;
  std::string text = kImage;
};

class FakeView : public TMainFormView {
 public:
  explicit FakeView(EventLog& log) : log_(log) {}

  void SetCaption(const std::string& c) override { caption = c; }
  void SetPortItems(const std::vector<std::string>& items) override { portItems = items; }
  void SetPortIndex(int i) override { portIndex = i; }
  void SetSpeedItems(const std::vector<std::string>& items) override { speedItems = items; }
  void SetSpeedIndex(int i) override { speedIndex = i; }
  void SetEepromChecked(bool c) override { eepromShown.push_back(c); }
  void SetStatusText(const std::string& t) override {
    status = t;
    log_.Add("status " + t);
  }
  void SetProgress(int p) override { progress = p; }
  void MessageBox(const std::string& caption, const std::string& text) override {
    boxes.push_back(caption + "|" + text);
    log_.Add("box " + text);
    Pump();
  }
  void DetailedMessageBox(const std::string& caption, const std::string& text,
                          const std::string& detail) override {
    details.push_back(text + "|" + detail);
    MessageBox(caption, text);
  }
  void ErrorBox(const std::string& caption, const std::string& text) override {
    errorBoxes.push_back(caption + "|" + text);
  }
  void ProcessMessages() override { Pump(); }
  void WaitMessages() override {
    ++waits;
    Pump();
    // The only thing the form waits for is its timer: let it tick.
    if (timerOn && form) form->Timer1Timer();
  }
  void SetTimerEnabled(bool on) override { timerOn = on; }
  void Beep() override { ++beeps; }
  void CloseWindow() override {
    ++closeCalls;
    if (form && form->FormCloseQuery()) closed = true;
  }

  TMainForm* form = nullptr;
  std::function<void()> onPump;
  std::string caption, status;
  std::vector<std::string> portItems, speedItems, boxes, errorBoxes;
  std::vector<std::string> details;  // "text|second line" of the boxes that have one
  std::vector<bool> eepromShown;
  int portIndex = -2, speedIndex = -2, progress = -1, waits = 0, beeps = 0, closeCalls = 0;
  bool timerOn = false, closed = false;

 private:
  void Pump() {
    if (onPump) onPump();
  }
  EventLog& log_;
};

std::vector<std::string> ComPorts() {
  std::vector<std::string> items;
  for (int i = 1; i <= 12; ++i) items.push_back("COM" + std::to_string(i));
  return items;
}

struct FormFixture : ::testing::Test {
  EventLog log;
  FakeDevice device;
  FakeOpener opener{log, device};
  FakeSource source;
  FakeView view{log};
  std::unique_ptr<TMainForm> form;

  void Create(std::vector<std::string> ports = ComPorts()) {
    form = std::make_unique<TMainForm>(view, opener, source, std::move(ports));
    view.form = form.get();
    form->FormCreate();
  }
  std::string Box(const std::string& text) { return std::string(kWindowCaption) + "|" + text; }
};

TEST_F(FormFixture, StartsWithTheBuiltInSettings) {
  Create();
  EXPECT_EQ(view.caption, "Veltra Loader ver 4.24(2C)");
  EXPECT_EQ(view.portItems, ComPorts());
  EXPECT_EQ(view.portIndex, 0);
  EXPECT_EQ(form->Setup().PortName, "COM1");
  EXPECT_EQ(view.speedItems,
            (std::vector<std::string>{"2400", "4800", "9600", "19200", "38400", "56000"}));
  EXPECT_EQ(view.speedIndex, 3);
  EXPECT_EQ(form->Setup().BaudRate, "19200");
  EXPECT_EQ(view.status, "Select COM and push \"Write\"");
  EXPECT_EQ(view.progress, 0);
  // The box was set unchecked (no change, no click), then checked (one click).
  EXPECT_EQ(view.eepromShown, std::vector<bool>{true});
  EXPECT_EQ(form->Setup().Eeprom, 1);
  EXPECT_TRUE(form->EepromChecked());
  EXPECT_TRUE(form->CancelRequested());
  EXPECT_FALSE(form->WriteActive());
  EXPECT_TRUE(form->ImageReady());
  ASSERT_NE(form->ImageLines(), nullptr);
  EXPECT_EQ(form->ImageLines()->size(), 4u);
  EXPECT_TRUE(view.boxes.empty());
  EXPECT_TRUE(view.errorBoxes.empty());
  EXPECT_FALSE(form->Timer1Enabled());
}

TEST_F(FormFixture, WithNoPortPresentWriteSaysTheOpenFailed) {
  Create({});
  EXPECT_EQ(view.portIndex, -1);
  form->Button2Click();
  EXPECT_EQ(view.boxes, std::vector<std::string>{Box("Open port error !")});
}

// After a good Write the status line reads "All OK"; a next Write whose
// port fails at any step of its set-up must not leave it so.
TEST_F(FormFixture, AFailedOpenAfterAGoodWriteShowsTheBoxTextOnTheStatusLine) {
  struct Case {
    const char* text;
    std::function<void()> breakPort;
  };
  const std::vector<Case> cases{
      {"Open port error !", [&] { opener.exists = false; }},
      {"Read port parameters error !", [&] { opener.faults.getState = false; }},
      {"Write port parameters error !", [&] { opener.faults.setState = false; }},
      {"Set communication timeout error !", [&] { opener.faults.setTimeouts = false; }},
      {"Clear buffers error !", [&] { opener.faults.purge = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    opener.exists = true;
    opener.faults = PortFaults{};
    view.boxes.clear();
    Create();
    form->Button2Click();
    ASSERT_EQ(view.status, "End of writing. All OK !");
    ASSERT_EQ(view.progress, 100);
    c.breakPort();
    log.events.clear();
    form->Button2Click();
    EXPECT_EQ(view.boxes, std::vector<std::string>{Box(c.text)});
    EXPECT_EQ(view.status, c.text);
    EXPECT_EQ(view.progress, 0);
    // Said before the box, so it is there while the box is and after it.
    const auto shown = log.Only("status ");
    const auto box = std::find(log.events.begin(), log.events.end(), std::string("box ") + c.text);
    const auto status = std::find(log.events.begin(), log.events.end(),
                                  std::string("status ") + c.text);
    EXPECT_EQ(shown, std::vector<std::string>{std::string("status ") + c.text});
    EXPECT_LT(status, box);
    EXPECT_TRUE(log.Only("write").empty());
    form->FormCloseQuery();
  }
}

// The window's texts stay; why the transfer failed and what the device now
// holds go on the Writing error box's second line.
TEST_F(FormFixture, AFailedTransferSaysItsCauseUnderTheBox) {
  const std::string partly =
      "; the device is partly written (1 packet acknowledged): it must be written again before "
      "it is used";
  const struct {
    const char* what;
    DeviceScript script;
    std::vector<std::string> boxes;
    std::string detail;
  } cases[] = {
      {"E5",
       {.statusAnswer = {{2, 0xE5}}},
       {"Writing error !"},
       "wrong answer E7 E5 at line 3: the device found the packet's sum wrong: bytes changed on "
       "the way (line noise, a loose contact) and nothing of it was written; write it again" +
           partly},
      // The device does not say which rule; nothing in the record shows one.
      {"E6",
       {.statusAnswer = {{1, 0xE6}}},
       {"Writing error !"},
       "wrong answer E7 E6 at line 2: the device refused the packet, and nothing of it was "
       "written: its bootloader refuses a packet on its own words, on the configuration word, "
       "with an odd byte count or with a word too wide (program above 3FFF, EEPROM above 00FF); "
       "the device may be partly written: it must be written again before it is used"},
      // The record itself shows why: its word 5678 is wider than the chip's.
      {"E6 on a word too wide",
       {.statusAnswer = {{2, 0xE6}}},
       {"Writing error !"},
       "wrong answer E7 E6 at line 3: the device refused the packet, and nothing of it was "
       "written: program word 0010 is 5678, wider than 14 bits (above 3FFF)" +
           partly},
      {"E8",
       {.statusAnswer = {{2, 0xE8}}},
       {"Writing error !"},
       "wrong answer E7 E8 at line 3: the device read back other than it wrote: the cell may be "
       "worn; write it again, and if the same place fails again, replace the chip" +
           partly},
      {"lost mid-Write",
       {.goneAtPacket = 2},
       {"Timeout of communication !", "Writing error !"},
       "device gone at line 3 (the port hung up)" + partly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    device = FakeDevice{};
    device.script = c.script;
    view.boxes.clear();
    view.details.clear();
    Create();
    form->Button2Click();
    EXPECT_EQ(view.status, "Wrong writing !");
    std::vector<std::string> want;
    for (const std::string& b : c.boxes) want.push_back(Box(b));
    EXPECT_EQ(view.boxes, want);
    EXPECT_EQ(view.details, std::vector<std::string>{"Writing error !|" + c.detail});
    form->FormCloseQuery();
  }
}

TEST_F(FormFixture, MissingImageIsReportedAndWriteRefuses) {
  source.present = false;
  Create();
  EXPECT_EQ(view.errorBoxes, std::vector<std::string>{"Loader|Resource PICPROG not found."});
  EXPECT_FALSE(form->ImageReady());
  form->Button2Click();
  EXPECT_EQ(view.boxes,
            std::vector<std::string>{Box("No hex file specified or \n\rfile does not exist !")});
  EXPECT_TRUE(opener.opened.empty());
}

TEST_F(FormFixture, HandlersRaiseTheCancelAndStoreTheirSetting) {
  Create();
  struct Case {
    const char* name;
    std::function<void()> act;
    std::function<bool()> stored;
  };
  // Cancel stores nothing: every setting and the box stay as start-up left them.
  const TSetup atStart = form->Setup();
  const auto unchanged = [&] {
    const TSetup& now = form->Setup();
    return now.PortName == atStart.PortName && now.BaudRate == atStart.BaudRate &&
           now.Eeprom == atStart.Eeprom && form->EepromChecked() == (atStart.Eeprom == 1);
  };
  const std::vector<Case> cases{
      {"cancel", [&] { form->Button3Click(); }, unchanged},
      {"port", [&] { form->ComboBox2Change("COM12"); },
       [&] { return form->Setup().PortName == "COM12"; }},
      {"speed", [&] { form->ComboBox1Change("9600"); },
       [&] { return form->Setup().BaudRate == "9600"; }},
      {"eeprom off", [&] { form->SetCheckBox1Checked(false); },
       [&] { return form->Setup().Eeprom == 0 && !form->EepromChecked(); }},
      {"eeprom on", [&] { form->SetCheckBox1Checked(true); },
       [&] { return form->Setup().Eeprom == 1 && form->EepromChecked(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    form->CancelRequested() = false;
    c.act();
    EXPECT_TRUE(form->CancelRequested());
    EXPECT_TRUE(c.stored());
  }
  // Setting the box to the state it has runs nothing.
  form->CancelRequested() = false;
  form->SetCheckBox1Checked(true);
  EXPECT_FALSE(form->CancelRequested());
  // Cancel with no Write running changes nothing the user can see.
  EXPECT_EQ(view.status, "Select COM and push \"Write\"");
  EXPECT_TRUE(view.boxes.empty());
}

TEST_F(FormFixture, WriteRunsThroughTheWindowServices) {
  Create();
  form->Button2Click();
  EXPECT_EQ(view.status, "End of writing. All OK !");
  EXPECT_EQ(view.progress, 100);
  EXPECT_EQ(view.beeps, 1);
  EXPECT_EQ(log.Only("write E3").size(), 2u);
  // Two timed waits, each one timer period, the timer off afterwards.
  EXPECT_EQ(view.waits, 2);
  EXPECT_FALSE(view.timerOn);
  EXPECT_TRUE(form->PortOpen());
}

TEST_F(FormFixture, EepromBoxDecidesWhetherEepromRecordsGoOut) {
  source.text = ":020000040000FA\r\n:02420000AA0012\r\n:00000001FF\r\n";
  Create();
  form->SetCheckBox1Checked(false);
  form->Button2Click();
  EXPECT_TRUE(log.Only("write E3").empty());
  form->SetCheckBox1Checked(true);
  form->Button2Click();
  EXPECT_EQ(log.Only("write E3"), std::vector<std::string>{"write E3 21 00 02 AA 00 AA"});
  EXPECT_EQ(view.status, "End of writing. All OK !");
}

TEST_F(FormFixture, PortChangeDuringWriteCancelsItAndTheNextWriteOpensTheNewName) {
  Create();
  device.script.helloAnsweredFrom = 0;  // keep the first Write waiting
  view.onPump = [&] {
    if (device.hellos == 2 && form->Setup().PortName == "COM1") form->ComboBox2Change("COM12");
  };
  form->Button2Click();
  EXPECT_EQ(view.status, "Cancel of waiting POWER ON");
  device.script.helloAnsweredFrom = 1;
  view.onPump = nullptr;
  form->Button2Click();
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"COM1", "COM12"}));
  EXPECT_EQ(view.status, "End of writing. All OK !");
}

TEST_F(FormFixture, PickingTheSamePortDuringWriteStillCancels) {
  Create();
  view.onPump = [&] {
    if (device.packets == 1) form->ComboBox2Change("COM1");
  };
  form->Button2Click();
  EXPECT_EQ(view.status, "Cancel of writing !");
}

TEST_F(FormFixture, WriteDuringWriteDoesNothing) {
  Create();
  int nestedClicks = 0;
  view.onPump = [&] {
    if (device.packets == 1 && nestedClicks++ == 0) form->Button2Click();
  };
  form->Button2Click();
  EXPECT_GT(nestedClicks, 0);
  EXPECT_EQ(opener.opened.size(), 1u);
  EXPECT_EQ(log.Only("write E3").size(), 2u);
  EXPECT_EQ(view.status, "End of writing. All OK !");
}

TEST_F(FormFixture, CloseDuringWriteWaitsForTheWriteThenReleases) {
  Create();
  bool portOpenAtClose = false;
  bool imageAtClose = false;
  view.onPump = [&] {
    if (device.packets == 1 && view.closeCalls == 0 && !portOpenAtClose) {
      EXPECT_FALSE(form->FormCloseQuery());
      portOpenAtClose = form->PortOpen();
      imageAtClose = form->ImageLines() != nullptr;
      // A click on Write while the close waits must not close the window
      // from inside the running Write.
      form->Button2Click();
      EXPECT_EQ(view.closeCalls, 0);
    }
  };
  form->Button2Click();
  EXPECT_TRUE(portOpenAtClose);
  EXPECT_TRUE(imageAtClose);
  EXPECT_EQ(view.status, "Cancel of writing !");
  EXPECT_EQ(view.closeCalls, 1);
  EXPECT_TRUE(view.closed);
  EXPECT_FALSE(form->PortOpen());
  EXPECT_EQ(form->ImageLines(), nullptr);
  EXPECT_EQ(opener.openCount, 0);
}

// Wherever the Write pumps, a close ends it before another byte goes to the
// device (the device here answers everything: a lost close would write the
// whole image), then the window closes and lets go of the port.
TEST(FormClose, AtEveryPumpingPointEndsTheWriteThenClosesTheWindow) {
  struct Case {
    const char* name;
    std::function<bool(const FakeDevice&, const FakeView&, int resetPumps)> closeNow;
    const char* lastStatus;
    std::set<int> noAnswer{};
  };
  const std::vector<Case> cases{
      {"reset pulse timer", [](auto&, auto&, int resetPumps) { return resetPumps == 1; },
       "Cancel of waiting POWER ON"},
      {"pump after the reset pulse", [](auto&, auto&, int resetPumps) { return resetPumps == 2; },
       "Cancel of waiting POWER ON"},
      {"hello wait", [](const FakeDevice& d, auto&, int) { return d.hellos == 2; },
       "Cancel of waiting POWER ON"},
      {"data exchange", [](const FakeDevice& d, auto&, int) { return d.packets == 1; },
       "Cancel of writing !"},
      {"end exchange", [](const FakeDevice& d, auto&, int) { return d.packets == 3; },
       "Cancel of writing !"},
      {"timeout box",
       [](auto&, const FakeView& v, int) { return !v.boxes.empty(); },
       "Cancel of writing !",
       {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    FakeDevice device;
    device.script.helloAnsweredFrom = 3;
    device.script.noAnswer = c.noAnswer;
    FakeOpener opener{log, device};
    FakeSource source;
    source.text =
        ":020000040000FA\r\n:020010003412A8\r\n:0200200078563E\r\n:020030003412"
        "88\r\n:00000001FF\r\n";
    FakeView view{log};
    TMainForm form(view, opener, source, ComPorts());
    view.form = &form;
    form.FormCreate();

    int resetPumps = 0;
    std::size_t eventsAtClose = 0;
    view.onPump = [&] {
      if (view.status == "Reset") ++resetPumps;
      if (eventsAtClose == 0 && c.closeNow(device, view, resetPumps)) {
        EXPECT_FALSE(form.FormCloseQuery());
        eventsAtClose = log.events.size();
      }
    };
    form.Button2Click();

    ASSERT_GT(eventsAtClose, 0u) << "the close was never made";
    for (std::size_t i = eventsAtClose; i < log.events.size(); ++i)
      EXPECT_NE(log.events[i].rfind("write", 0), 0u) << "sent after the close: " << log.events[i];
    EXPECT_EQ(view.status, c.lastStatus);
    for (const std::string& box : view.boxes)
      EXPECT_EQ(box.find("Writing error"), std::string::npos);
    EXPECT_TRUE(view.closed);
    EXPECT_FALSE(form.PortOpen());
    EXPECT_EQ(opener.openCount, 0);
    EXPECT_EQ(form.ImageLines(), nullptr);
  }
}

// A plain cancel during the reset pulse is still dropped: the wait starts.
TEST_F(FormFixture, CancelDuringTheResetPulseIsStillDropped) {
  Create();
  view.onPump = [&] {
    if (view.status == "Reset") form->Button3Click();
  };
  form->Button2Click();
  EXPECT_EQ(view.status, "End of writing. All OK !");
  EXPECT_FALSE(view.closed);
}

TEST_F(FormFixture, CloseWhenIdleReleasesAtOnce) {
  Create();
  form->Button2Click();
  ASSERT_TRUE(form->PortOpen());
  form->CancelRequested() = false;
  EXPECT_TRUE(form->FormCloseQuery());
  EXPECT_TRUE(form->CancelRequested());
  EXPECT_FALSE(form->PortOpen());
  EXPECT_EQ(form->ImageLines(), nullptr);
  EXPECT_EQ(view.closeCalls, 0);
}

// What the layout comes to on a plain 96-dpi screen, the one the screenshots
// and the Wine runs use: edges rounded, so sizes may differ by a pixel from
// the sizes scaled alone (Image1's width: 154.4, shown 155).
TEST(MainFormLayout, OnA96DpiScreen) {
  const struct {
    Control control;
    LayoutRect shown;
  } expected[] = {
      {Control::ComboBox2, {173, 51, 65, 19}},    // 216, 64, 81 x 24
      {Control::ComboBox1, {154, 62, 67, 19}},    // 192, 77, 84 x 24
      {Control::CheckBox1, {74, 44, 68, 17}},     // 93, 55, 85 x 21
      {Control::Button2, {173, 77, 65, 19}},      // 216, 96, 81 x 24
      {Control::ProgressBar1, {6, 26, 232, 19}},  // 8, 32, 290 x 24
      {Control::Button3, {173, 106, 64, 19}},     // 216, 132, 80 x 24
      {Control::Edit2, {6, 3, 232, 19}},          // 8, 4, 290 x 24
      {Control::Image1, {6, 51, 155, 71}},        // 8, 64, 193 x 89
  };
  for (const auto& e : expected) {
    const ControlLayout& c = LayoutOf(e.control);
    EXPECT_EQ(c.control, e.control) << c.name << ": the table is not in the order of Control";
    EXPECT_EQ(ScaleRect(c.rect, 96), e.shown) << c.name;
    EXPECT_EQ(ScaleRect(c.rect, kLayoutDpi), c.rect) << c.name;
  }
  EXPECT_EQ(ScaleLength(kClientWidth, 96), 246);
  EXPECT_EQ(ScaleLength(kClientHeight, 96), 133);
  EXPECT_EQ(ScaleLength(kFontPixels, 96), 11);
  EXPECT_EQ(ScaleLength(-kFontPixels, 96), -11);  // a font's character height, as Win32 has it
  // Halves go away from zero, as MulDiv has them: 6 x 110 / 120 = 5.5.
  EXPECT_EQ(ScaleLength(6, 110), 6);
  EXPECT_EQ(ScaleLength(-6, 110), -6);
}

TEST(ComPortItems, TheTwelveThenThePortsAboveTwelveInNumberOrder) {
  const auto with = [](std::vector<std::string> more) {
    std::vector<std::string> items = ComPorts();
    items.insert(items.end(), more.begin(), more.end());
    return items;
  };
  const struct {
    std::vector<std::string> present;
    std::string picked;
    std::vector<std::string> items;
  } cases[] = {
      {{}, "", ComPorts()},
      {{"COM3", "COM1"}, "COM1", ComPorts()},  // the twelve are there, present or not
      {{"COM100", "COM13", "COM34", "COM17"}, "", with({"COM13", "COM17", "COM34", "COM100"})},
      {{"COM15", "COM15", "COM2"}, "", with({"COM15"})},
      {{"COM013", "COMX", "LPT1", "COM", "COM15A", "CNCA0", "COM0"}, "", ComPorts()},
      // The pick stays, in its place, after its port has gone.
      {{"COM40"}, "COM15", with({"COM15", "COM40"})},
      {{"COM15"}, "COM15", with({"COM15"})},
      {{}, "COM7", ComPorts()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.present) + " picked " + c.picked);
    EXPECT_EQ(ComPortItems(c.present, c.picked), c.items);
  }
}

#ifdef _WIN32
TEST(DefaultPortItems, AreTheTwelveComPortsAndThoseAboveThatArePresent) {
  EXPECT_EQ(DefaultPortItems(), ComPortItems(ListPorts()));
  const std::vector<std::string> items = DefaultPortItems();
  ASSERT_GE(items.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(items.begin(), items.begin() + 12), ComPorts());
}
#endif

}  // namespace
}  // namespace veltra::testing
