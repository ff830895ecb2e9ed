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

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
  // A chip in real time is only as punctual as the machine: a run in which
  // the simulation fell behind by more than testing::kLagBoundMs is neither
  // judged nor counted, and the Write is made again on a fresh chip.
  void writeSwitchedOnWhileWaiting() {
    constexpr int kTries = 4;
    double worst = 0;
    for (int run = 1; run <= kTries; ++run) {
      Outcome o;
      WriteOnce(o);
      if (QTest::currentTestFailed()) return;
      worst = std::max(worst, o.lagMs);
      if (o.lagMs > testing::kLagBoundMs) {
        qInfo(
            "run %d of %d: the simulation fell %.1f ms behind the wall clock (allowed %.0f "
            "ms): not judged",
            run, kTries, o.lagMs, testing::kLagBoundMs);
        continue;
      }
      QVERIFY(o.switchedOn);
      QCOMPARE(o.status, QStringLiteral("End of writing. All OK !"));
      QCOMPARE(o.progress, 100);
      QVERIFY(o.boxes.empty());
      QVERIFY2(o.finished, qPrintable(QString::fromStdString(o.log)));
      const std::vector<int> image = ImageWords();
      int wrong = 0;
      for (unsigned a = kKeptLow; a < kKeptHigh; ++a) wrong += o.rom[a] != image[a];
      QCOMPARE(wrong, 0);
      for (unsigned i = 0; i < 4; ++i) QCOMPARE(o.rom[kMovedWords + i], image[i]);
      return;
    }
    QFAIL(qPrintable(QString("not judged: in each of %1 runs the simulation fell more than %2 ms "
                             "behind the wall clock (worst %3 ms): the machine is too busy for a "
                             "chip in real time")
                         .arg(kTries)
                         .arg(testing::kLagBoundMs)
                         .arg(worst)));
  }

 private:
  // What one Write into a fresh chip left, to be judged once its run is
  // known to have kept time.
  struct Outcome {
    bool switchedOn = false, finished = false;
    QString status;
    int progress = -1;
    std::vector<QString> boxes;
    std::vector<int> rom;
    std::string log;
    double lagMs = 0;
  };

  void WriteOnce(Outcome& o) {
    testing::GpsimChip chip;
    // Off until the harness switches it on.
    QVERIFY2(chip.Start({.hex = VELTRA_FIRMWARE_HEX, .supplyAtMs = 3600000}),
             qPrintable(QString::fromStdString(chip.Log())));

    std::unique_ptr<PortOpener> opener = MakePortOpener();
    EmbeddedResources embedded;
    QtMainFormView view;
    view.runMessageBox = [&](QMessageBox& box) { o.boxes.push_back(box.text()); };
    TMainForm form(view, *opener, embedded, {chip.port});
    view.SetForm(&form);
    form.FormCreate();
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    auto* status = view.findChild<QLineEdit*>(QStringLiteral("Edit2"));
    QVERIFY(status);
    connect(status, &QLineEdit::textChanged, &view, [&](const QString& text) {
      if (text == QLatin1String("Please! Turn device power ON"))
        QTimer::singleShot(500, &view, [&] {
          chip.Command("supply on");
          o.switchedOn = true;
        });
    });
    // A Write that never gets its answer is cancelled, so that a fault fails
    // the test instead of hanging it.
    QTimer::singleShot(60000, &view, [&] {
      if (form.WriteActive()) form.Button3Click();
    });
    QTest::mouseClick(view.findChild<QPushButton*>(QStringLiteral("Button2")), Qt::LeftButton);

    o.status = status->text();
    o.progress = view.findChild<QProgressBar*>(QStringLiteral("ProgressBar1"))->value();
    view.SetForm(nullptr);
    o.finished = chip.Finish(20000);
    o.log = chip.Log();
    o.rom = chip.Rom();
    o.lagMs = chip.WorstLagMs();
  }
};

QTEST_MAIN(QtGpsimTest)
#include "qt_gpsim_test.moc"
