// SPDX-License-Identifier: MIT
// The Qt window's port list: read again each time it opens, the choice kept,
// tooltips that tell adapters apart, and a port named at the start.
#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ports/port_info.h"
#include "serial/openers.h"
#include "serial/serial_port.h"
#include "ui/main_form.h"
#include "ui/qt/main_form_view.h"

using namespace veltra;

namespace {

class NoResources : public ResourceSource {
 public:
  std::optional<std::string> Find(const std::string&) override { return std::nullopt; }
};

PortInfo Port(const std::string& name, const std::string& product = "",
              const std::string& serial = "") {
  PortInfo p;
  p.name = p.device = name;
  p.product = product;
  p.serial = serial;
  return p;
}

const PortInfo kFtdi = Port("/dev/serial/by-id/usb-FTDI-if00-port0", "FT232R USB UART", "A50285BI");
const PortInfo kCh340 = Port("/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0",
                             "USB Serial");
const PortInfo kUart = Port("/dev/ttyS0");

// The window as the program builds it, its ports from `present`.
struct Window {
  explicit Window(std::vector<PortInfo>& present, std::string first = "")
      : source(PortsWithFirst(ParsePortName(first), [&present] { return present; })),
        form(view, *opener, resources, Names(source())) {
    view.SetPortSource(source, source());
    view.runMessageBox = [](QMessageBox&) {};
    view.SetForm(&form);
    form.FormCreate();
    view.show();
    list = view.findChild<QComboBox*>(QStringLiteral("ComboBox2"));
  }
  ~Window() { view.SetForm(nullptr); }

  static std::vector<std::string> Names(const std::vector<PortInfo>& ports) {
    std::vector<std::string> names;
    for (const PortInfo& p : ports) names.push_back(p.name);
    return names;
  }
  // The ports listed: what each entry opens.
  QStringList Items() const {
    QStringList items;
    for (int i = 0; i < list->count(); ++i) items << list->itemData(i).toString();
    return items;
  }
  // The port the box stands for: the whole name is its tooltip.
  QString Port() const { return list->toolTip(); }
  QString ToolTip(int i) const { return list->itemData(i, Qt::ToolTipRole).toString(); }
  // What a person does to see the ports: open the list, close it again.
  void OpenList() {
    list->showPopup();
    list->hidePopup();
  }

  std::function<std::vector<PortInfo>()> source;
  std::unique_ptr<PortOpener> opener = MakePortOpener();
  NoResources resources;
  QtMainFormView view;
  TMainForm form;
  QComboBox* list = nullptr;
};

QString Q(const PortInfo& p) { return QString::fromStdString(p.name); }

}  // namespace

class QtPortsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

  void listFollowsTheAdaptersPluggedInAndOut() {
    std::vector<PortInfo> present{kFtdi, kUart};
    Window w(present);
    QSignalSpy picked(&w.view, &QtMainFormView::portChosen);
    QCOMPARE(w.Items(), QStringList({Q(kFtdi), Q(kUart)}));
    QCOMPARE(w.ToolTip(0), QStringLiteral("FT232R USB UART\nSerial number A50285BI"));
    QCOMPARE(w.ToolTip(1), QString());

    // Plugged in after the start: listed at the next opening, the choice kept.
    present = {kCh340, kFtdi, kUart};
    w.OpenList();
    QCOMPARE(w.Items(), QStringList({Q(kCh340), Q(kFtdi), Q(kUart)}));
    QCOMPARE(w.ToolTip(0), QStringLiteral("USB Serial"));
    QCOMPARE(w.Port(), Q(kFtdi));
    QCOMPARE(w.list->currentIndex(), 1);

    // The chosen one unplugged: the box still shows what a Write would use.
    present = {kCh340, kUart};
    w.OpenList();
    QCOMPARE(w.Items(), QStringList({Q(kCh340), Q(kUart)}));
    QCOMPARE(w.Port(), Q(kFtdi));

    // And back.
    present = {kCh340, kFtdi, kUart};
    w.OpenList();
    QCOMPARE(w.list->currentIndex(), 1);
    QCOMPARE(w.Port(), Q(kFtdi));

    // Reading the list is no pick: the form heard of none.
    QCOMPARE(picked.count(), 0);
    QCOMPARE(w.form.Setup().PortName, kFtdi.name);
  }

  void aTypedPathOutlivesAnOpening() {
    std::vector<PortInfo> present{kUart};
    Window w(present);
    QLineEdit* edit = w.list->lineEdit();
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("/dev/ttyUSB7"));
    present = {kFtdi, kUart};
    w.OpenList();
    QCOMPARE(edit->text(), QStringLiteral("/dev/ttyUSB7"));
    QTest::keyClick(edit, Qt::Key_Return);
    QCOMPARE(w.form.Setup().PortName, std::string("/dev/ttyUSB7"));
    // Confirmed, it is shown as a listed one is.
    QCOMPARE(edit->text(), QStringLiteral("ttyUSB7"));
    QCOMPARE(w.Port(), QStringLiteral("/dev/ttyUSB7"));
  }

  void aPortNamedAtTheStartComesFirstAndIsPicked() {
    std::vector<PortInfo> present{kFtdi, kUart};
    Window w(present, "/dev/pts/9");
    QCOMPARE(w.Items(), QStringList({QStringLiteral("/dev/pts/9"), Q(kFtdi), Q(kUart)}));
    QCOMPARE(w.list->currentText(), QStringLiteral("pts/9"));
    QCOMPARE(w.Port(), QStringLiteral("/dev/pts/9"));
    QCOMPARE(w.form.Setup().PortName, std::string("/dev/pts/9"));

    present = {kCh340, kFtdi, kUart};
    w.OpenList();
    QCOMPARE(w.Items().front(), QStringLiteral("/dev/pts/9"));
    QCOMPARE(w.list->currentIndex(), 0);

    // A listed port named again goes first, once, with what is known of it.
    Window again(present, kUart.name);
    QCOMPARE(again.Items(), QStringList({Q(kUart), Q(kCh340), Q(kFtdi)}));
    Window usb(present, kFtdi.name);
    QCOMPARE(usb.Items(), QStringList({Q(kFtdi), Q(kCh340), Q(kUart)}));
    QCOMPARE(usb.ToolTip(0), QStringLiteral("FT232R USB UART\nSerial number A50285BI"));
  }

  void aUsbSelectorPicksItsAdapterWhereverItIsPlugged() {
    PortInfo ftdi = kFtdi;
    ftdi.vid = "0403";
    ftdi.pid = "6001";
    PortInfo ch340 = kCh340;
    ch340.vid = "1a86";
    ch340.pid = "7523";
    std::vector<PortInfo> present{kUart, ch340};
    Window w(present, "usb:0403:6001:a50285bi");
    QCOMPARE(w.Items(), QStringList({Q(kUart), Q(kCh340)}));  // not plugged in yet

    present = {kUart, ch340, ftdi};
    w.OpenList();
    QCOMPARE(w.Items(), QStringList({Q(kFtdi), Q(kUart), Q(kCh340)}));

    // Two adapters of the kind: the selector names neither.
    PortInfo twin = ch340;
    twin.name = twin.device = "/dev/ttyUSB9";
    present = {kUart, ch340, twin};
    Window both(present, "usb:1a86:7523");
    QCOMPARE(both.Items(), QStringList({Q(kUart), Q(kCh340), QStringLiteral("/dev/ttyUSB9")}));
  }

  void aSelectorThatMatchesNothingPicksNoPortAndSaysWhatItWaitsFor() {
    std::vector<PortInfo> present{kUart, kCh340};
    std::string waiting;
    const std::vector<std::string> names = StartPortNames(ParsePortName("usb:0403:6001"), present,
                                                          waiting);
    QCOMPARE(names, (std::vector<std::string>{"", kUart.name, kCh340.name}));
    QVERIFY(waiting.find("usb:0403:6001") != std::string::npos);
    // Matched, or no selector at all: the list as it is, nothing waited for.
    PortInfo ftdi = kFtdi;
    ftdi.vid = "0403";
    ftdi.pid = "6001";
    present.push_back(ftdi);
    QCOMPARE(StartPortNames(ParsePortName("usb:0403:6001"), present, waiting).size(),
             present.size());
    QVERIFY(waiting.empty());
    QCOMPARE(StartPortNames(ParsePortName(""), present, waiting).front(), kUart.name);
  }
};

QTEST_MAIN(QtPortsTest)
#include "qt_ports_test.moc"
