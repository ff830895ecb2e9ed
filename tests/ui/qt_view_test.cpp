// SPDX-License-Identifier: MIT
// The Qt window: its controls as a user meets them, the port list's input,
// the message boxes, and whole Writes clicked in the window against the
// simulated device.
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "resources/embedded.h"
#include "serial/openers.h"
#include "serial/serial_port.h"
#include "ui/main_form.h"
#include "ui/main_form_layout.h"
#include "ui/qt/main_form_view.h"

#ifdef VELTRA_SER2NET
#include "tests/support/ser2net.h"
#endif

using namespace veltra;

namespace {

// One recorded message box: the fields the tests compare, filled in by Window's recorder in this
// order from the QMessageBox at the moment it would have been shown.
struct Box {
  QString caption;
  QString text;
  QMessageBox::Icon icon;
  QMessageBox::StandardButtons buttons;
  Qt::WindowModality modality;
  Qt::TextFormat format;
  QString informative;
};

// A resource source that finds nothing, whatever the name. A form built on it cannot load its
// image at FormCreate, which is how messageBoxes gets the "Resource PICPROG not found." box.
class NoResources : public ResourceSource {
 public:
  std::optional<std::string> Find(const std::string&) override { return std::nullopt; }
};

// One window with its form, as the program builds it, except that message
// boxes are recorded instead of waiting for a click.
struct Window {
  // The form is constructed from opener, embedded and view, which are all declared above it and so
  // already exist. Reordering the fields would hand the form unconstructed objects. With no source
  // given, the embedded resources are used.
  explicit Window(std::vector<std::string> ports, ResourceSource* source = nullptr)
      : form(view, *opener, source ? *source : embedded, std::move(ports)) {
    // The recorder is installed before FormCreate runs. Any box that FormCreate itself raises,
    // such as the missing-image error, is therefore recorded instead of waiting modally for a
    // click.
    view.runMessageBox = [this](QMessageBox& box) {
      boxes.push_back({box.windowTitle(), box.text(), box.icon(), box.standardButtons(),
                       box.windowModality(), box.textFormat(), box.informativeText()});
    };
    // The view is handed the form before FormCreate fills the controls, and is handed null again
    // in the destructor.
    view.SetForm(&form);
    form.FormCreate();
  }
  // The destructor body runs before the fields are destroyed, and the fields go in reverse order,
  // so the form dies before the view. Clearing the view's pointer first means the view never holds
  // a destroyed form while it is torn down.
  ~Window() { view.SetForm(nullptr); }

  // Looks a control up by object name among the view's children. A missing name ends the whole run
  // through qFatal rather than returning null, so callers never test the result.
  template <typename T>
  T* Get(const char* name) {
    T* control = view.findChild<T*>(QString::fromLatin1(name));
    if (!control) qFatal("no control %s", name);
    return control;
  }

  std::unique_ptr<PortOpener> opener = MakePortOpener();
  EmbeddedResources embedded;
  QtMainFormView view;
  TMainForm form;
  // Every box the window raised, in the order it was raised.
  std::vector<Box> boxes;
};

// veltra-bootsim on its pseudo-terminal, ended at the end of the test if it
// has not ended by itself.
struct Sim {
  // Launches the simulator and waits up to 5 s for it to start, then up to 5 s for each read until
  // a whole line is buffered. That first line must be "PORT <path>": "PORT /dev/pts/3" leaves port
  // as "/dev/pts/3", because mid(5) drops the five characters of "PORT ". A timeout or any other
  // first line returns false. Without VELTRA_BOOTSIM it always returns false.
  bool Start(const QStringList& args) {
#ifdef VELTRA_BOOTSIM
    // The channel mode must be set before start(). closeDuringResetPulse sets SeparateChannels so
    // that it can read the simulator's stderr afterwards.
    process.setProcessChannelMode(channels);
    process.start(QStringLiteral(VELTRA_BOOTSIM), args);
    if (!process.waitForStarted(5000)) return false;
    while (!process.canReadLine())
      if (!process.waitForReadyRead(5000)) return false;
    const QString line = QString::fromLocal8Bit(process.readLine()).trimmed();
    if (!line.startsWith(QLatin1String("PORT "))) return false;
    port = line.mid(5);
    return true;
#else
    Q_UNUSED(args);
    return false;
#endif
  }
  // A simulator still running when the test ends, whether it passed or failed, is killed so that
  // it cannot outlive the test.
  ~Sim() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(5000);
    }
  }

  QProcess process;
  // By default the simulator's stderr goes straight to the test's own stderr and cannot be read
  // back.
  QProcess::ProcessChannelMode channels = QProcess::ForwardedErrorChannel;
  QString port;
};

#ifdef VELTRA_BOOTSIM
// With the simulator built, tests that need it run; otherwise they are skipped instead of failing.
#define REQUIRE_BOOTSIM()
#else
#define REQUIRE_BOOTSIM() QSKIP("built without veltra-bootsim")
#endif

// The two ports every TwoPorts window lists. The first is the one selected at start, as
// controlsAtStart checks.
constexpr const char* kPorts[] = {"/dev/ttyS0", "/dev/ttyS1"};

std::vector<std::string> TwoPorts() { return {kPorts[0], kPorts[1]}; }

}  // namespace

class QtViewTest : public QObject {
  Q_OBJECT

  // Runs `act` once the Write has settled into its wait for the device (a
  // cancel made during the reset pulse is dropped by design). Should the
  // Write still be waiting long after, it is cancelled, so that a fault
  // fails the test instead of hanging it.
  void WhileWaiting(Window& w, std::function<void()> act) {
    // Cleared on each call, so a true value can only come from this test's own safety timer.
    rescued_ = false;
    auto* status = w.Get<QLineEdit>("Edit2");
    // Once the status line shows the wait-for-power text, act runs 300 ms later. The connection's
    // context is the view, so it goes away with the window.
    connect(status, &QLineEdit::textChanged, &w.view, [act, status](const QString& text) {
      if (text == QLatin1String("Please! Turn device power ON"))
        QTimer::singleShot(300, status, act);
    });
    // The safety net fires 15 s after the call. If the Write is over by then, it does nothing;
    // otherwise it records the rescue and cancels through the form's Cancel handler.
    QTimer::singleShot(15000, &w.view, [this, &w] {
      if (!w.form.WriteActive()) return;
      rescued_ = true;
      w.form.Button3Click();
    });
  }
  // True only when the safety net had to cancel. The tests assert it stayed false.
  bool rescued_ = false;

 private slots:
  void initTestCase() {
    // A close that the tests make must not end the run.
    QApplication::setQuitOnLastWindowClosed(false);
  }

  // The window as FormCreate leaves it, before any user action.
  void controlsAtStart() {
    Window w(TwoPorts());
    w.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.view));

    QCOMPARE(w.view.windowTitle(), QStringLiteral("Veltra Loader ver 4.24(2C)"));
    QVERIFY(!w.view.windowIcon().isNull());
    QCOMPARE(w.Get<QPushButton>("Button2")->text(), QStringLiteral("Write"));
    QCOMPARE(w.Get<QPushButton>("Button3")->text(), QStringLiteral("Cancel"));
    QCOMPARE(w.Get<QCheckBox>("CheckBox1")->text(), QStringLiteral("EEPROM"));
    QVERIFY(w.Get<QCheckBox>("CheckBox1")->isChecked());

    auto* status = w.Get<QLineEdit>("Edit2");
    QCOMPARE(status->text(), QStringLiteral("Select COM and push \"Write\""));
    // The status text is drawn in navy, red 0, green 0, blue 0x80.
    QCOMPARE(status->palette().color(QPalette::Text), QColor(0x00, 0x00, 0x80));
    QCOMPARE(status->font(), w.view.font());

    auto* progress = w.Get<QProgressBar>("ProgressBar1");
    QCOMPARE(progress->value(), 0);
    QCOMPARE(progress->minimum(), 0);
    QCOMPARE(progress->maximum(), 100);
    QVERIFY(!progress->isTextVisible());

    auto* ports = w.Get<QComboBox>("ComboBox2");
    QVERIFY(ports->isEditable());
    QCOMPARE(ports->count(), 2);
    // The box shows the node; the entry opens the whole name.
    QCOMPARE(ports->currentText(), QStringLiteral("ttyS0"));
    QCOMPARE(ports->itemData(0).toString(), QString::fromLatin1(kPorts[0]));
    auto* speeds = w.Get<QComboBox>("ComboBox1");
    QStringList speedTexts;
    for (int i = 0; i < speeds->count(); ++i) speedTexts << speeds->itemText(i);
    // The full speed list in order, with 19200 selected even though the box is hidden.
    QCOMPARE(speedTexts, QStringList({"2400", "4800", "9600", "19200", "38400", "56000"}));
    QCOMPARE(speeds->currentText(), QStringLiteral("19200"));

    QVERIFY(!w.Get<QLabel>("Image1")->pixmap().isNull());
    auto* timer = w.Get<QTimer>("Timer1");
    QCOMPARE(timer->interval(), 250);
    QVERIFY(!timer->isActive());

    // Each control's visibility must match the layout's shown flag. The two checks after the loop
    // pin down the hidden ones by name.
    for (const ControlLayout& c : kMainFormLayout)
      QVERIFY2(w.Get<QWidget>(c.name)->isVisible() == c.shown, c.name);
    QVERIFY(!w.Get<QWidget>("ComboBox1")->isVisible());
    QVERIFY(!w.Get<QWidget>("CheckBox1")->isVisible());

    // The form starts on the first listed port with EEPROM on, and raised no box.
    QCOMPARE(w.form.Setup().PortName, std::string(kPorts[0]));
    QCOMPARE(w.form.Setup().Eeprom, 1);
    QVERIFY(w.boxes.empty());
  }

  // Where the window puts each control, written out here rather than
  // scaled by the layout's own function: the form's numbers at 120 dpi, and
  // what they come to on a 96-dpi screen, edges rounded (so the picture's
  // box is 155 wide, not 154). Run at both: ctest has a 120-dpi run too.
  void geometryAtScreenScale() {
    struct Shown {
      const char* name;
      QRect at120, at96;
    };
    const Shown shown[] = {
        {"ComboBox2", {216, 64, 81, 24}, {173, 51, 65, 19}},
        {"ComboBox1", {192, 77, 84, 24}, {154, 62, 67, 19}},
        {"CheckBox1", {93, 55, 85, 21}, {74, 44, 68, 17}},
        {"Button2", {216, 96, 81, 24}, {173, 77, 65, 19}},
        {"ProgressBar1", {8, 32, 290, 24}, {6, 26, 232, 19}},
        {"Button3", {216, 132, 80, 24}, {173, 106, 64, 19}},
        {"Edit2", {8, 4, 290, 24}, {6, 3, 232, 19}},
        {"Image1", {8, 64, 193, 89}, {6, 51, 155, 71}},
    };
    Window w(TwoPorts());
    w.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.view));
    const int dpi = w.view.Dpi();
    // The view's dpi must be the layout's own rounding of the screen's logical dpi, not the raw
    // value.
    QCOMPARE(dpi, LayoutDpi(w.view.logicalDpiY()));
    // Expected rectangles are written out only for 96 and 120 dpi.
    if (dpi != 96 && dpi != 120) QSKIP("a screen of neither 96 nor 120 dpi");
    const bool design = dpi == 120;

    // The client size scales by 0.8 from 120 to 96 dpi, rounded: 307 × 0.8 = 245.6 → 246 and 166 ×
    // 0.8 = 132.8 → 133. The font's 14 px becomes 11.2 → 11.
    QCOMPARE(w.view.size(), design ? QSize(307, 166) : QSize(246, 133));
    QCOMPARE(w.view.font().pixelSize(), design ? 14 : 11);
    QCOMPARE(w.view.Scale(), design ? 1.0 : 0.8);
    // Equal minimum and maximum sizes make the window fixed, so the user cannot resize it.
    QCOMPARE(w.view.minimumSize(), w.view.maximumSize());
    const Qt::WindowFlags flags = w.view.windowFlags();
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(flags & Qt::WindowTitleHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));

    for (const Shown& c : shown) {
      const QRect got = w.Get<QWidget>(c.name)->geometry();
      const QRect want = design ? c.at120 : c.at96;
      // On a mismatch, the message prints the rectangle the control actually has.
      QVERIFY2(got == want, qPrintable(QStringLiteral("%1 at %2, %3 %4 x %5")
                                           .arg(c.name)
                                           .arg(got.left())
                                           .arg(got.top())
                                           .arg(got.width())
                                           .arg(got.height())));
    }

    // shown[7] is Image1, so this index depends on the table's order.
    const QRect box = design ? shown[7].at120 : shown[7].at96;
    const QPixmap picture = w.Get<QLabel>("Image1")->pixmap();
    // The picture is compared in device-independent pixels so that a high-density pixmap still
    // fits its box.
    QVERIFY(picture.deviceIndependentSize().width() <= box.width());
    QVERIFY(picture.deviceIndependentSize().height() <= box.height());
  }

  void tabOrder() {
    Window w(TwoPorts());
    QStringList order, stops;  // by the layout: the tab order, and where Tab stops
    for (const ControlLayout& c : kMainFormLayout) {
      if (c.inTabOrder) order << c.name;
      if (c.inTabOrder && c.tabStop && c.shown) stops << c.name;
    }
    QStringList chain;
    // Walks the whole focus chain from ComboBox2 back round to itself. Each control in the
    // layout's tab order is recorded once, in the order met, and every other widget is ignored.
    QWidget* at = w.Get<QWidget>("ComboBox2");
    do {
      if (order.contains(at->objectName()) && !chain.contains(at->objectName()))
        chain << at->objectName();
      at = at->nextInFocusChain();
    } while (at != w.Get<QWidget>("ComboBox2"));
    QCOMPARE(chain, order);

    // What Tab really visits: the hidden controls and the progress bar take
    // no focus.
    w.view.show();
    QVERIFY(QTest::qWaitForWindowActive(&w.view));
    w.Get<QWidget>("ComboBox2")->setFocus();
    QStringList visited;
    // One Tab per stop visits each stop once. The last Tab wraps focus back to ComboBox2, which
    // the final check confirms.
    for (qsizetype i = 0; i < stops.size(); ++i) {
      visited << QApplication::focusWidget()->objectName();
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QCOMPARE(visited, stops);
    QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("ComboBox2"));
  }

  // Every way the user can name a port reaches ComboBox2Change exactly once;
  // what code does to the list reaches it never. Either way the box then
  // shows the port's node.
  void portListInput() {
    // calls is how often portChosen must be emitted. portName is the expected Setup().PortName,
    // and shown is the text the box must display afterwards.
    struct Case {
      const char* what;
      std::function<void(Window&, QComboBox*)> act;
      int calls;
      const char* portName;
      const char* shown;
    };
    // Selecting all first makes the typed text replace the box's text rather than add to it.
    const auto type = [](QComboBox* box, const char* text) {
      box->lineEdit()->selectAll();
      QTest::keyClicks(box, QString::fromLatin1(text));
    };
    // Moving focus to Button3 ends editing in the box, as a user leaving it would.
    const auto leave = [](Window& w) { w.Get<QWidget>("Button3")->setFocus(); };
    // Opens the list, optionally moves the highlight, then accepts with Return. Qt::Key_unknown
    // means accept the entry already highlighted.
    const auto pick = [](QComboBox* box, Qt::Key move) {
      box->showPopup();
      QTRY_VERIFY(box->view()->isVisible());
      if (move != Qt::Key_unknown) QTest::keyClick(box->view(), move);
      QTest::keyClick(box->view(), Qt::Key_Return);
    };
    const Case cases[] = {
        {"pick another entry", [&](Window&, QComboBox* b) { pick(b, Qt::Key_Down); }, 1, kPorts[1],
         "ttyS1"},
        {"pick the entry shown", [&](Window&, QComboBox* b) { pick(b, Qt::Key_unknown); }, 1,
         kPorts[0], "ttyS0"},
        {"type a new path, Enter",
         [&](Window&, QComboBox* b) {
           type(b, "/dev/pts/7");
           QTest::keyClick(b, Qt::Key_Return);
         },
         1, "/dev/pts/7", "pts/7"},
        {"type a listed path, Enter",
         [&](Window&, QComboBox* b) {
           type(b, kPorts[1]);
           QTest::keyClick(b, Qt::Key_Return);
         },
         1, kPorts[1], "ttyS1"},
        {"type what an entry shows, Enter",
         [&](Window&, QComboBox* b) {
           type(b, "ttyS1");
           QTest::keyClick(b, Qt::Key_Return);
         },
         1, kPorts[1], "ttyS1"},
        {"type a node's name, leave",
         [&](Window& w, QComboBox* b) {
           type(b, "pts/6");
           leave(w);
         },
         1, "/dev/pts/6", "pts/6"},
        {"type a new path, leave",
         [&](Window& w, QComboBox* b) {
           type(b, "/dev/pts/8");
           leave(w);
         },
         1, "/dev/pts/8", "pts/8"},
        {"type a listed path, leave",
         [&](Window& w, QComboBox* b) {
           type(b, kPorts[1]);
           leave(w);
         },
         1, kPorts[1], "ttyS1"},
        {"type another name of a listed node, leave",
         [&](Window& w, QComboBox* b) {
           // The typed spelling is kept as the port name, yet the box shows the node "ttyS1", as
           // for the listed path.
           type(b, "/dev/../dev/ttyS1");
           leave(w);
         },
         1, "/dev/../dev/ttyS1", "ttyS1"},
        {"type, Enter, Enter again, leave",
         [&](Window& w, QComboBox* b) {
           type(b, "/dev/pts/9");
           QTest::keyClick(b, Qt::Key_Return);
           QTest::keyClick(b, Qt::Key_Return);
           leave(w);
         },
         1, "/dev/pts/9", "pts/9"},
        {"type, then pick from the list",
         [&](Window&, QComboBox* b) {
           // A pick after typing gives one choice only, and it is the picked entry, not the typed
           // path.
           type(b, "/dev/pts/5");
           pick(b, Qt::Key_Down);
         },
         1, kPorts[1], "ttyS1"},
        {"Enter on the text shown",
         [&](Window&, QComboBox* b) { QTest::keyClick(b, Qt::Key_Return); }, 0, kPorts[0], "ttyS0"},
        {"set from code, then leave",
         [&](Window& w, QComboBox*) {
           // Selecting an entry from code changes what the box shows but chooses nothing. The port
           // name stays kPorts[0], and leaving the box does not turn the shown entry into a
           // choice.
           w.view.SetPortIndex(1);
           leave(w);
         },
         0, kPorts[0], "ttyS1"},
    };

    // Each case gets a fresh window, so no case sees the port or focus left by another.
    for (const Case& c : cases) {
      Window w(TwoPorts());
      w.view.show();
      QVERIFY(QTest::qWaitForWindowActive(&w.view));
      auto* box = w.Get<QComboBox>("ComboBox2");
      box->setFocus();
      QTRY_VERIFY(box->hasFocus());
      // Cleared so that the check below sees only this case: a port choice also sets
      // CancelRequested, and zero calls must leave it false.
      w.form.CancelRequested() = false;
      QSignalSpy chosen(&w.view, &QtMainFormView::portChosen);

      c.act(w, box);
      // Delivers anything the act queued before the signal count is read.
      QCoreApplication::processEvents();

      QVERIFY2(chosen.count() == c.calls,
               qPrintable(QStringLiteral("%1: %2 calls").arg(c.what).arg(chosen.count())));
      QVERIFY2(w.form.Setup().PortName == c.portName, c.what);
      QVERIFY2(w.form.CancelRequested() == (c.calls > 0), c.what);
      QVERIFY2(box->currentText() == QLatin1String(c.shown),
               qPrintable(QStringLiteral("%1: shows %2").arg(c.what, box->currentText())));
      // After a choice the tooltip is the chosen full name. Without one it is the full name stored
      // with the current entry.
      QVERIFY2(box->toolTip() == (c.calls > 0 ? QString::fromLatin1(c.portName)
                                              : box->itemData(box->currentIndex()).toString()),
               c.what);
    }
  }

  // A port named at the start by a long by-id style link to the device: the
  // box shows the node the link leads to and opens the link; the open list
  // shows the whole name and is as wide as it, but stays on the screen.
  void longNameShownByItsNode_data() {
    // How many times the by-id name is repeated to build the link's file name.
    QTest::addColumn<int>("repeats");  // of a by-id name, to make the link's name
    QTest::addColumn<bool>("fitsTheScreen");
    QTest::newRow("by-id name") << 1 << true;
    // Five repeats make the entry wider than the screen, so the popup is expected to take the
    // whole screen width.
    QTest::newRow("wider than the screen") << 5 << false;
  }
  void longNameShownByItsNode() {
    REQUIRE_BOOTSIM();
    QFETCH(int, repeats);
    QFETCH(bool, fitsTheScreen);
    Sim sim;
    // The simulator here supplies only a real pseudo-terminal for the link to point at.
    QVERIFY2(sim.Start({"--never-hello"}), "veltra-bootsim did not start");
    QVERIFY(sim.port.startsWith(QLatin1String("/dev/pts/")));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(
        QStringLiteral("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").repeated(repeats));
    // The link is created in a temporary directory, so it is removed with the directory when the
    // test ends.
    QVERIFY(QFile::link(sim.port, link));
    // As the program builds the list from its argument.
    std::vector<std::string> names;
    // PortsWithFirst returns a function that builds the list, called here at once. Its source
    // gives two ports named after kPorts, and the link given as the argument comes out as entry 0,
    // as the checks below confirm.
    for (const PortInfo& p : PortsWithFirst(ParsePortName(link.toStdString()), [] {
           std::vector<PortInfo> present(2);
           for (std::size_t i = 0; i < present.size(); ++i)
             present[i].name = present[i].device = kPorts[i];
           return present;
         })())
      names.push_back(p.name);
    Window w(names);
    w.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.view));

    auto* box = w.Get<QComboBox>("ComboBox2");
    // The node is the path after "/dev/": "/dev/pts/3" gives "pts/3".
    const QString node = sim.port.mid(QStringLiteral("/dev/").size());
    QCOMPARE(box->currentIndex(), 0);
    QCOMPARE(box->currentText(), node);
    QCOMPARE(box->lineEdit()->text(), node);
    QCOMPARE(box->itemData(0).toString(), link);
    QCOMPARE(box->toolTip(), link);
    QCOMPARE(w.form.Setup().PortName, link.toStdString());

    box->showPopup();
    QAbstractItemView* list = box->view();
    QTRY_VERIFY(list->isVisible());
    // In the open list, an entry reads as its full name followed by its node in brackets.
    QCOMPARE(list->model()->index(0, 0).data().toString(), link + " (" + node + ")");
    int widest = 0;
    for (int i = 0; i < box->count(); ++i)
      widest = std::max(widest, list->sizeHintForIndex(list->model()->index(i, 0)).width());
    // The widest entry must exceed the closed box, or the width checks below would prove nothing.
    QVERIFY(widest > box->width());
    const QWidget* popup = list->window();
    QVERIFY(popup != &w.view);
    const QRect screen = box->screen()->availableGeometry();
    QVERIFY2(screen.contains(popup->geometry()),
             qPrintable(QStringLiteral("popup %1,%2 %3x%4 on a screen of %5x%6")
                            .arg(popup->x())
                            .arg(popup->y())
                            .arg(popup->width())
                            .arg(popup->height())
                            .arg(screen.width())
                            .arg(screen.height())));
    // A list that fits shows every entry whole. One that does not is clamped to exactly the
    // screen's available width.
    if (fitsTheScreen)
      QVERIFY2(list->viewport()->width() >= widest,
               qPrintable(QStringLiteral("%1 < %2").arg(list->viewport()->width()).arg(widest)));
    else
      QCOMPARE(popup->width(), screen.width());
    box->hidePopup();
  }

  void hiddenControlsForward() {
    Window w(TwoPorts());
    w.form.CancelRequested() = false;
    // The box starts checked, so one click clears it. That sets Eeprom to 0 and, like a port
    // choice, raises CancelRequested.
    w.Get<QCheckBox>("CheckBox1")->click();
    QCOMPARE(w.form.Setup().Eeprom, 0);
    QVERIFY(!w.form.EepromChecked());
    QVERIFY(w.form.CancelRequested());

    // The form setting the box's look runs no handler a second time.
    w.form.CancelRequested() = false;
    // Setting the box from the form's side changes only its look: Eeprom stays 0 and no cancel is
    // raised.
    w.view.SetEepromChecked(true);
    QCOMPARE(w.form.Setup().Eeprom, 0);
    QVERIFY(!w.form.CancelRequested());

    // The signal is emitted directly, since a hidden box cannot be clicked.
    emit w.Get<QComboBox>("ComboBox1")->textActivated(QStringLiteral("9600"));
    QCOMPARE(w.form.Setup().BaudRate, std::string("9600"));
    QVERIFY(w.form.CancelRequested());
  }

  void messageBoxes() {
    NoResources none;
    // The form's constructor runs FormCreate, so the missing-image box is recorded before the
    // window is even shown.
    Window w(TwoPorts(), &none);
    // The image failed to load: the default error box, then the window.
    QCOMPARE(w.boxes.size(), std::size_t{1});
    QCOMPARE(w.boxes[0].caption, QStringLiteral("Loader"));
    QCOMPARE(w.boxes[0].text, QStringLiteral("Resource PICPROG not found."));
    QCOMPARE(w.boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(w.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));

    w.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.view));
    // A Write with no image loaded raises a box and leaves the status line as it was.
    QTest::mouseClick(w.Get<QPushButton>("Button2"), Qt::LeftButton);
    QCOMPARE(w.boxes.size(), std::size_t{2});
    const Box& box = w.boxes[1];
    QCOMPARE(box.caption, QStringLiteral("Veltra Loader ver 4.24(2C)"));
    // LF CR is one line break on screen.
    QCOMPARE(box.text, QStringLiteral("No hex file specified or \nfile does not exist !"));
    QCOMPARE(box.icon, QMessageBox::NoIcon);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.modality, Qt::ApplicationModal);
    QCOMPARE(box.format, Qt::PlainText);
    QCOMPARE(w.Get<QLineEdit>("Edit2")->text(), QStringLiteral("Select COM and push \"Write\""));
  }

  // The box keeps its exact text; the cause comes as its second line.
  void openFailureShowsItsCause() {
    // A path with no device behind it, so the open fails.
    const QString missing = QStringLiteral("/nonexistent/ttyUSB9");
    Window w({missing.toStdString()});
    w.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.view));
    QTest::mouseClick(w.Get<QPushButton>("Button2"), Qt::LeftButton);
    QCOMPARE(w.boxes.size(), std::size_t{1});
    QCOMPARE(w.boxes[0].text, QStringLiteral("Open port error !"));
    QCOMPARE(w.boxes[0].icon, QMessageBox::NoIcon);
    // Only the start of the informative text is fixed: the path, then ": no such port".
    QVERIFY2(w.boxes[0].informative.startsWith(missing + QStringLiteral(": no such port")),
             qPrintable(w.boxes[0].informative));
    QCOMPARE(w.Get<QLineEdit>("Edit2")->text(), QStringLiteral("Open port error !"));
  }

  // A good Write, then one whose port will not open: once the box is gone
  // the status line must not still read "All OK".
  void failedOpenAfterAGoodWrite() {
    REQUIRE_BOOTSIM();
    Sim sim;
    QVERIFY2(sim.Start({}), "veltra-bootsim did not start");
    const QString missing = QStringLiteral("/nonexistent/ttyUSB9");
    Window w({sim.port.toStdString(), missing.toStdString()});
    w.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.view));
    auto* status = w.Get<QLineEdit>("Edit2");
    auto* progress = w.Get<QProgressBar>("ProgressBar1");
    QTest::mouseClick(w.Get<QPushButton>("Button2"), Qt::LeftButton);
    QCOMPARE(status->text(), QStringLiteral("End of writing. All OK !"));
    QCOMPARE(progress->value(), 100);

    // Replaces the recorder so that it also notes what the status line read at the moment the box
    // came up.
    QString statusUnderTheBox;
    w.view.runMessageBox = [&](QMessageBox& box) {
      w.boxes.push_back({box.windowTitle(), box.text(), box.icon(), box.standardButtons(),
                         box.windowModality(), box.textFormat(), box.informativeText()});
      statusUnderTheBox = status->text();
    };
    auto* list = w.Get<QComboBox>("ComboBox2");
    // The entry is found by its stored full name, not by its shown text.
    const int index = list->findData(missing);
    QVERIFY(index >= 0);
    list->setCurrentIndex(index);
    // setCurrentIndex from code chooses nothing, as portListInput shows, so activated is emitted
    // as a user's pick would emit it.
    emit list->activated(index);
    QCOMPARE(w.form.Setup().PortName, missing.toStdString());
    QTest::mouseClick(w.Get<QPushButton>("Button2"), Qt::LeftButton);
    QCOMPARE(w.boxes.size(), std::size_t{1});
    QCOMPARE(w.boxes[0].text, QStringLiteral("Open port error !"));
    QCOMPARE(statusUnderTheBox, QStringLiteral("Open port error !"));
    QCOMPARE(status->text(), QStringLiteral("Open port error !"));
    // The failed open also resets the bar left at 100 by the good Write.
    QCOMPARE(progress->value(), 0);
  }

  void displayText_data() {
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("shown");
    // LF CR and CR LF each become one line break, a lone CR counts as a break, and LF LF stays two
    // breaks.
    QTest::newRow("LF CR") << "a\n\rb"
                           << "a\nb";
    QTest::newRow("CR LF") << "a\r\nb"
                           << "a\nb";
    QTest::newRow("lone CR, lone LF") << "a\rb\nc"
                                      << "a\nb\nc";
    // Two LF CR pairs make two breaks: "a\n\r\n\rb" → "a\n\nb".
    QTest::newRow("two breaks") << "a\n\r\n\rb"
                                << "a\n\nb";
    QTest::newRow("LF LF") << "a\n\nb"
                           << "a\n\nb";
    QTest::newRow("at the end") << "a !\n\r"
                                << "a !\n";
    QTest::newRow("none") << "Open port error !"
                          << "Open port error !";
  }
  void displayText() {
    QFETCH(QString, given);
    QFETCH(QString, shown);
    QCOMPARE(DisplayText(given.toStdString()), shown);
  }

  void wholeWrite() {
    REQUIRE_BOOTSIM();
    Sim sim;
    // The simulator is given the image file for its compare option. Its exit code is checked once
    // it ends.
    QVERIFY2(sim.Start({"--compare", QStringLiteral(VELTRA_IMAGE_HEX)}),
             "veltra-bootsim did not start");
    Window w({sim.port.toStdString()});
    w.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.view));

    auto* status = w.Get<QLineEdit>("Edit2");
    auto* progress = w.Get<QProgressBar>("ProgressBar1");
    QStringList texts;
    // Every status text, in order, to compare the whole sequence after the Write.
    connect(status, &QLineEdit::textChanged, [&](const QString& t) { texts << t; });
    std::vector<int> positions;
    // Every progress value the bar takes, in order.
    connect(progress, &QProgressBar::valueChanged, [&](int v) { positions.push_back(v); });

    QTest::mouseClick(w.Get<QPushButton>("Button2"), Qt::LeftButton);

    QCOMPARE(status->text(), QStringLiteral("End of writing. All OK !"));
    QCOMPARE(progress->value(), 100);
    QCOMPARE(texts, QStringList({"Reset", "Please! Turn device power ON", "Writing, please wait !",
                                 "End of writing. All OK !"}));
    // Many small steps, never going back, with 99 reached before the final 100.
    QVERIFY(positions.size() > 50);
    QVERIFY(std::is_sorted(positions.begin(), positions.end()));
    QVERIFY(std::find(positions.begin(), positions.end(), 99) != positions.end());
    QVERIFY(w.boxes.empty());
    QVERIFY(!w.form.WriteActive());
    QVERIFY(!w.Get<QTimer>("Timer1")->isActive());

    // The device saw the whole image.
    if (sim.process.state() != QProcess::NotRunning) QVERIFY(sim.process.waitForFinished(10000));
    QCOMPARE(sim.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process.exitCode(), 0);
  }

  // A port over the network, given as the window's argument: ser2net in
  // front of the simulated device's pseudo-terminal.
  void writeThroughSer2net() {
    REQUIRE_BOOTSIM();
#ifndef VELTRA_SER2NET
    QSKIP("built without ser2net");
#else
    Sim sim;
    QVERIFY2(sim.Start({"--compare", QStringLiteral(VELTRA_IMAGE_HEX)}),
             "veltra-bootsim did not start");
    // A ser2net server in front of the simulator's pseudo-terminal, using RFC 2217. Its first name
    // is the window's only port.
    veltra::testing::Ser2net server;
    QVERIFY2(server.Start({{veltra::testing::Scheme::Rfc2217, sim.port.toStdString()}}),
             server.Log().c_str());
    Window w({server.Name(0)});
    w.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.view));
    QTest::mouseClick(w.Get<QPushButton>("Button2"), Qt::LeftButton);
    QCOMPARE(w.Get<QLineEdit>("Edit2")->text(), QStringLiteral("End of writing. All OK !"));
    QVERIFY(w.boxes.empty());
    if (sim.process.state() != QProcess::NotRunning) QVERIFY(sim.process.waitForFinished(10000));
    QCOMPARE(sim.process.exitCode(), 0);
#endif
  }

  void cancelWhileWaiting() {
    REQUIRE_BOOTSIM();
    Sim sim;
    QVERIFY2(sim.Start({"--never-hello"}), "veltra-bootsim did not start");
    Window w({sim.port.toStdString()});
    w.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.view));
    auto* status = w.Get<QLineEdit>("Edit2");

    QString statusAtCancel;
    // Records the status as it stood when Cancel was clicked, then clicks Cancel.
    WhileWaiting(w, [&] {
      statusAtCancel = status->text();
      QTest::mouseClick(w.Get<QPushButton>("Button3"), Qt::LeftButton);
    });
    // The click returns only once the Write is over. The waiting act and the safety timer both
    // fire inside it.
    QTest::mouseClick(w.Get<QPushButton>("Button2"), Qt::LeftButton);

    QVERIFY2(!rescued_, "the Write was still waiting after its cancel");
    QCOMPARE(statusAtCancel, QStringLiteral("Please! Turn device power ON"));
    QCOMPARE(status->text(), QStringLiteral("Cancel of waiting POWER ON"));
    QVERIFY(w.boxes.empty());
    QVERIFY(!w.form.WriteActive());
    QVERIFY(w.view.isVisible());
  }

  // Closing the window while a Write waits stops the Write first; the
  // window goes once the Write has let go of the port and the image.
  void closeWhileWaiting() {
    REQUIRE_BOOTSIM();
    Sim sim;
    QVERIFY2(sim.Start({"--never-hello"}), "veltra-bootsim did not start");
    Window w({sim.port.toStdString()});
    w.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.view));

    // Left empty if the act never ran, so "never asked" differs from "refused".
    std::optional<bool> closedAtOnce;
    bool visibleAfterAsking = false;
    WhileWaiting(w, [&] {
      // The close is refused while the Write waits, and the window stays visible until the Write
      // returns.
      closedAtOnce = w.view.close();
      visibleAfterAsking = w.view.isVisible();
    });
    QTest::mouseClick(w.Get<QPushButton>("Button2"), Qt::LeftButton);

    QVERIFY2(!rescued_, "the Write was still waiting after the close request");

    QCOMPARE(closedAtOnce, std::optional<bool>(false));
    QVERIFY(visibleAfterAsking);
    QCOMPARE(w.Get<QLineEdit>("Edit2")->text(), QStringLiteral("Cancel of waiting POWER ON"));
    // After the Write returned, the deferred close went through: the window is hidden, the port is
    // closed and the image is released.
    QVERIFY(!w.view.isVisible());
    QVERIFY(!w.form.PortOpen());
    QVERIFY(w.form.ImageLines() == nullptr);
  }

  // A close during the reset pulse is not lost to the start of the wait:
  // a device that answers at once still gets nothing.
  void closeDuringResetPulse() {
    REQUIRE_BOOTSIM();
    Sim sim;
    // Separate channels keep the simulator's stderr for the summary read at the end.
    sim.channels = QProcess::SeparateChannels;
    QVERIFY2(sim.Start({"--timeout-s", "30"}), "veltra-bootsim did not start");
    Window w({sim.port.toStdString()});
    w.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.view));
    auto* status = w.Get<QLineEdit>("Edit2");
    // The close comes 100 ms after "Reset" appears, during the reset pulse and before the wait
    // message.
    connect(status, &QLineEdit::textChanged, &w.view, [&w](const QString& text) {
      if (text == QLatin1String("Reset"))
        QTimer::singleShot(100, &w.view, [&w] { w.view.close(); });
    });
    QTest::mouseClick(w.Get<QPushButton>("Button2"), Qt::LeftButton);

    QCOMPARE(status->text(), QStringLiteral("Cancel of waiting POWER ON"));
    QVERIFY(!w.view.isVisible());
    QVERIFY(!w.form.PortOpen());
    // The simulator is ended from here so that its summary on stderr can be read.
    sim.process.terminate();
    QVERIFY(sim.process.waitForFinished(5000));
    const QString summary = QString::fromLocal8Bit(sim.process.readAllStandardError());
    QVERIFY2(summary.contains(QLatin1String("data packets 0 ")), qPrintable(summary));
    QVERIFY2(summary.contains(QLatin1String("hellos answered 0,")), qPrintable(summary));
  }
};

// QTEST_MAIN supplies main: it builds the application object and runs every private slot as a
// test.
QTEST_MAIN(QtViewTest)
#include "qt_view_test.moc"
