// SPDX-License-Identifier: MIT
// The Qt window on an X server writing into our bootloader on a PIC16F877A
// simulated by gpsim: Write pressed, the device switched on once the window
// asks for it, the chip's memory read back afterwards.
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <fstream>
#include <sstream>

#include "hex/intel_hex.h"
#include "resources/embedded.h"
#include "serial/openers.h"
#include "serial/serial_port.h"
#include "tests/support/gpsim_rig.h"
#include "ui/main_form.h"
#include "ui/qt/main_form_view.h"

using namespace veltra;

namespace {

// The bootloader keeps 0x0000-0x0003 and 0x1E00-0x1FFF and moves the
// application's first four words to 0x1E04 (firmware/veltra-boot.asm).
constexpr unsigned kKeptLow = 4, kKeptHigh = 0x1E00, kMovedWords = 0x1E04;

std::vector<int> ImageWords() {
  std::ifstream f(VELTRA_IMAGE_HEX);
  std::stringstream ss;
  ss << f.rdbuf();
  std::vector<int> words(0x2000, 0x3FFF);
  for (const auto& r : hex::ReadRecords(ss.str()).records) {
    if (r.type != hex::kData) continue;
    for (std::size_t i = 0; i + 1 < r.data.size(); i += 2)
      words[(r.address + i) / 2] = r.data[i] | (r.data[i + 1] << 8);
  }
  return words;
}

}  // namespace

class QtGpsimTest : public QObject {
  Q_OBJECT

 private slots:
  void writeSwitchedOnWhileWaiting() {
    testing::GpsimChip chip;
    // Off until the harness switches it on.
    QVERIFY2(chip.Start({.hex = VELTRA_FIRMWARE_HEX, .supplyAtMs = 3600000}),
             qPrintable(QString::fromStdString(chip.Log())));

    std::unique_ptr<PortOpener> opener = MakePortOpener();
    EmbeddedResources embedded;
    QtMainFormView view;
    std::vector<QString> boxes;
    view.runMessageBox = [&](QMessageBox& box) { boxes.push_back(box.text()); };
    TMainForm form(view, *opener, embedded, {chip.port});
    view.SetForm(&form);
    form.FormCreate();
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    auto* status = view.findChild<QLineEdit*>(QStringLiteral("Edit2"));
    QVERIFY(status);
    bool switchedOn = false;
    connect(status, &QLineEdit::textChanged, &view, [&](const QString& text) {
      if (text == QLatin1String("Please! Turn device power ON"))
        QTimer::singleShot(500, &view, [&] {
          chip.Command("supply on");
          switchedOn = true;
        });
    });
    // A Write that never gets its answer is cancelled, so that a fault fails
    // the test instead of hanging it.
    QTimer::singleShot(60000, &view, [&] {
      if (form.WriteActive()) form.Button3Click();
    });
    QTest::mouseClick(view.findChild<QPushButton*>(QStringLiteral("Button2")), Qt::LeftButton);

    QVERIFY(switchedOn);
    QCOMPARE(status->text(), QStringLiteral("End of writing. All OK !"));
    QCOMPARE(view.findChild<QProgressBar*>(QStringLiteral("ProgressBar1"))->value(), 100);
    QVERIFY(boxes.empty());
    view.SetForm(nullptr);

    QVERIFY2(chip.Finish(20000), qPrintable(QString::fromStdString(chip.Log())));
    const std::vector<int> rom = chip.Rom();
    const std::vector<int> image = ImageWords();
    int wrong = 0;
    for (unsigned a = kKeptLow; a < kKeptHigh; ++a) wrong += rom[a] != image[a];
    QCOMPARE(wrong, 0);
    for (unsigned i = 0; i < 4; ++i) QCOMPARE(rom[kMovedWords + i], image[i]);
  }
};

QTEST_MAIN(QtGpsimTest)
#include "qt_gpsim_test.moc"
