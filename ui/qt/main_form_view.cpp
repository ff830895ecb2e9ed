// SPDX-License-Identifier: MIT
#include "ui/qt/main_form_view.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFontMetrics>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <QStringList>
#include <QStyle>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <functional>

#include "serial/port_list.h"

// The compiled-in pictures live in a static library: nothing would pull them
// into the executable without this reference.
static void InitViewResources() {
  static bool done = false;
  if (done) return;
  done = true;
  Q_INIT_RESOURCE(resources);
}

namespace veltra {

namespace {

const QColor kNavy(0x00, 0x00, 0x80);

QString FromStd(const std::string& text) { return QString::fromStdString(text); }

// The port list, which tells before it opens, so that it can be read again.
class PortComboBox : public QComboBox {
 public:
  using QComboBox::QComboBox;
  std::function<void()> aboutToOpen;

  void showPopup() override {
    if (aboutToOpen) aboutToOpen();
    QComboBox::showPopup();
  }
};

// What tells two adapters apart at a glance: what it is and its serial number.
QString PortToolTip(const PortInfo& p) {
  QStringList lines;
  if (!p.product.empty()) lines << FromStd(p.product);
  if (!p.serial.empty()) lines << QStringLiteral("Serial number ") + FromStd(p.serial);
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

int LayoutDpi(int logicalDpi) {
#ifdef Q_OS_MACOS
  // 72 points per inch there stand for the 96 pixels per inch elsewhere.
  return static_cast<int>(std::lround(logicalDpi * (96.0 / 72.0)));
#else
  return logicalDpi;
#endif
}

QString DisplayText(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\n' && c != '\r') {
      shown += c;
      continue;
    }
    shown += '\n';
    // The other half of an LF CR or CR LF pair belongs to the same break.
    if (i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r') && text[i + 1] != c)
      ++i;
  }
  return FromStd(shown);
}

QtMainFormView::QtMainFormView(QWidget* parent)
    : QWidget(parent), runMessageBox([](QMessageBox& box) { box.exec(); }) {
  InitViewResources();
  setObjectName(QStringLiteral("MainForm"));

  // A fixed dialog-like frame: title, system menu and close, nothing else.
  // CustomizeWindowHint keeps the platforms from adding their default
  // minimise and maximise buttons back.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setWindowTitle(QString::fromLatin1(kApplicationTitle));
  setWindowIcon(QIcon(QStringLiteral(":/veltra/veltra_icon.png")));

  dpi_ = LayoutDpi(logicalDpiY());

  // The design's face first; then faces of Arial's measures, close to it,
  // which most systems have under one of these names; then any sans serif.
  // Its 14 pixels at 120 dpi scale with the boxes that hold the text: left
  // at 14 it would not fit them on a 96-dpi screen.
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                    QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                    QStringLiteral("Arimo"), QStringLiteral("Helvetica")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(std::max(1, ScaleLength(kFontPixels, dpi_)));
  setFont(font);

  setFixedSize(ScaleLength(kClientWidth, dpi_), ScaleLength(kClientHeight, dpi_));

  // No fixed list of names can reach a port on this platform: the list
  // offers the ports found and takes a typed device path as well.
  auto* portList = new PortComboBox(this);
  portList->aboutToOpen = [this] { RefreshPorts(); };
  comboBox2_ = portList;
  comboBox2_->setObjectName(QStringLiteral("ComboBox2"));
  comboBox2_->setEditable(true);
  comboBox2_->setInsertPolicy(QComboBox::NoInsert);
  // Inline completion would fill in a listed path while a different one is
  // typed, and activates entries of its own.
  comboBox2_->setCompleter(nullptr);
  Place(comboBox2_, Control::ComboBox2);

  comboBox1_ = new QComboBox(this);
  comboBox1_->setObjectName(QStringLiteral("ComboBox1"));
  Place(comboBox1_, Control::ComboBox1);

  checkBox1_ = new QCheckBox(QStringLiteral("EEPROM"), this);
  checkBox1_->setObjectName(QStringLiteral("CheckBox1"));
  Place(checkBox1_, Control::CheckBox1);

  button2_ = new QPushButton(QStringLiteral("Write"), this);
  button2_->setObjectName(QStringLiteral("Button2"));
  Place(button2_, Control::Button2);

  progressBar1_ = new QProgressBar(this);
  progressBar1_->setObjectName(QStringLiteral("ProgressBar1"));
  progressBar1_->setRange(0, 100);
  progressBar1_->setValue(0);
  progressBar1_->setTextVisible(false);
  Place(progressBar1_, Control::ProgressBar1);

  button3_ = new QPushButton(QStringLiteral("Cancel"), this);
  button3_->setObjectName(QStringLiteral("Button3"));
  Place(button3_, Control::Button3);

  edit2_ = new QLineEdit(this);
  edit2_->setObjectName(QStringLiteral("Edit2"));
  QPalette navy = edit2_->palette();
  navy.setColor(QPalette::Text, kNavy);
  edit2_->setPalette(navy);
  Place(edit2_, Control::Edit2);

  image1_ = new QLabel(this);
  image1_->setObjectName(QStringLiteral("Image1"));
  image1_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Place(image1_, Control::Image1);
  QPixmap picture(QStringLiteral(":/veltra/device.png"));
  if (!picture.isNull()) {
    // The picture is drawn at the window's scale, but never wider or taller
    // than its box: a cut-off device looks broken.
    const QSize box = image1_->size();
    const double fit = std::min({Scale(), static_cast<double>(box.width()) / picture.width(),
                                 static_cast<double>(box.height()) / picture.height()});
    const double ratio = devicePixelRatioF();
    QPixmap shown = picture.scaled(
        QSize(static_cast<int>(std::lround(picture.width() * fit * ratio)),
              static_cast<int>(std::lround(picture.height() * fit * ratio))),
        Qt::KeepAspectRatio, Qt::SmoothTransformation);
    shown.setDevicePixelRatio(ratio);
    image1_->setPixmap(shown);
  }

  timer1_ = new QTimer(this);
  timer1_->setObjectName(QStringLiteral("Timer1"));
  timer1_->setInterval(kTimerIntervalMs);
  // The reset pulse is timed by it: keep it close to its 250 ms.
  timer1_->setTimerType(Qt::PreciseTimer);

  QWidget* previous = nullptr;
  for (const ControlLayout& c : kMainFormLayout) {
    if (!c.inTabOrder) continue;
    if (previous) setTabOrder(previous, Widget(c.control));
    previous = Widget(c.control);
  }

  // Each user action on the port list reaches the form once. A pick from the
  // list comes as textActivated (Qt also sends it when a typed text equals an
  // entry); a typed path is confirmed by Enter or by leaving the field, both
  // of which end in editingFinished. The modified flag, cleared by every
  // confirmation and by every setting from code, tells a new typed text from
  // one already passed on.
  QLineEdit* portEdit = comboBox2_->lineEdit();
  connect(comboBox2_, &QComboBox::textActivated, this, &QtMainFormView::PortConfirmed);
  // The box shows only the end of a long path; the whole one is a hover away.
  connect(portEdit, &QLineEdit::textChanged, comboBox2_, &QWidget::setToolTip);
  connect(portEdit, &QLineEdit::editingFinished, this, [this, portEdit] {
    // Opening the list takes the focus away; the pick that follows decides.
    if (comboBox2_->view()->isVisible()) return;
    if (portEdit->isModified()) PortConfirmed(portEdit->text());
  });

  connect(comboBox1_, &QComboBox::textActivated, this, [this](const QString& text) {
    if (form_) form_->ComboBox1Change(text.toStdString());
  });
  connect(checkBox1_, &QCheckBox::clicked, this, [this](bool checked) {
    if (form_) form_->SetCheckBox1Checked(checked);
  });
  connect(button2_, &QPushButton::clicked, this, [this] {
    if (form_) form_->Button2Click();
  });
  connect(button3_, &QPushButton::clicked, this, [this] {
    if (form_) form_->Button3Click();
  });
  connect(timer1_, &QTimer::timeout, this, [this] {
    if (form_)
      form_->Timer1Timer();
    else
      timer1_->stop();
  });

  CentreOnScreen();
}

QtMainFormView::~QtMainFormView() {
  // ~QWidget hides the window, which takes the focus from the port field and
  // so ends its editing: by then this object is only a QWidget, so no
  // handler of ours may run any more.
  if (QLineEdit* portEdit = comboBox2_->lineEdit()) portEdit->disconnect(this);
}

void QtMainFormView::Place(QWidget* widget, Control control) {
  const ControlLayout& layout = LayoutOf(control);
  const LayoutRect r = ScaleRect(layout.rect, dpi_);
  widget->setGeometry(r.left, r.top, r.width, r.height);
  if (!layout.shown) widget->hide();
  if (!layout.tabStop) widget->setFocusPolicy(Qt::NoFocus);
}

QWidget* QtMainFormView::Widget(Control control) const {
  switch (control) {
    case Control::ComboBox2: return comboBox2_;
    case Control::ComboBox1: return comboBox1_;
    case Control::CheckBox1: return checkBox1_;
    case Control::Button2: return button2_;
    case Control::ProgressBar1: return progressBar1_;
    case Control::Button3: return button3_;
    case Control::Edit2: return edit2_;
    case Control::Image1: return image1_;
  }
  return nullptr;
}

void QtMainFormView::CentreOnScreen() {
  const QScreen* where = screen();
  if (!where) return;
  const QRect area = where->availableGeometry();
  move(area.center() - QPoint(width() / 2, height() / 2));
}

void QtMainFormView::PortConfirmed(const QString& text) {
  comboBox2_->lineEdit()->setModified(false);
  if (form_) form_->ComboBox2Change(text.toStdString());
  emit portChosen(text);
}

void QtMainFormView::SetCaption(const std::string& caption) { setWindowTitle(FromStd(caption)); }

std::function<std::vector<PortInfo>()> PortsWithFirst(std::string first,
                                                      std::function<std::vector<PortInfo>()> list) {
  return [first = std::move(first), list = std::move(list)] {
    std::vector<PortInfo> ports = list();
    return first.empty() ? ports : WithPortFirst(std::move(ports), first);
  };
}

void QtMainFormView::SetPortSource(std::function<std::vector<PortInfo>()> source,
                                   const std::vector<PortInfo>& known) {
  portSource_ = std::move(source);
  Remember(known);
}

void QtMainFormView::Remember(const std::vector<PortInfo>& ports) { knownPorts_ = ports; }

void QtMainFormView::RefreshPorts() {
  if (!portSource_) return;
  // The box shows what a Write would use now: a choice that is still listed
  // stays picked, one that went (or a typed path) stays in the field.
  QLineEdit* edit = comboBox2_->lineEdit();
  const QString current = edit->text();
  const bool typed = edit->isModified();
  std::vector<std::string> names;
  Remember(portSource_());
  for (const PortInfo& p : knownPorts_) names.push_back(p.name);
  SetPortItems(names);
  const int index = comboBox2_->findText(current);
  if (index >= 0)
    comboBox2_->setCurrentIndex(index);
  else
    comboBox2_->setEditText(current);
  edit->setModified(typed);
}

void QtMainFormView::SetPortItems(const std::vector<std::string>& items) {
  comboBox2_->clear();
  for (const std::string& item : items) {
    comboBox2_->addItem(FromStd(item));
    const auto info = std::find_if(knownPorts_.begin(), knownPorts_.end(),
                                   [&item](const PortInfo& p) { return p.name == item; });
    if (info != knownPorts_.end())
      comboBox2_->setItemData(comboBox2_->count() - 1, PortToolTip(*info), Qt::ToolTipRole);
  }
  // Device paths are longer than the box made for "COM12": the open list
  // shows them whole.
  QAbstractItemView* list = comboBox2_->view();
  list->setMinimumWidth(list->sizeHintForColumn(0) + 2 * list->frameWidth() +
                        list->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
}

void QtMainFormView::SetPortIndex(int index) {
  comboBox2_->setCurrentIndex(index);
  comboBox2_->lineEdit()->setModified(false);
}

void QtMainFormView::SetSpeedItems(const std::vector<std::string>& items) {
  comboBox1_->clear();
  for (const std::string& item : items) comboBox1_->addItem(FromStd(item));
}

void QtMainFormView::SetSpeedIndex(int index) { comboBox1_->setCurrentIndex(index); }

void QtMainFormView::SetEepromChecked(bool checked) { checkBox1_->setChecked(checked); }

void QtMainFormView::SetStatusText(const std::string& text) {
  edit2_->setText(FromStd(text));
  // Show the start of a long text, as a status line should.
  edit2_->setCursorPosition(0);
}

void QtMainFormView::SetProgress(int position) {
  progressBar1_->setValue(std::clamp(position, 0, 100));
}

void QtMainFormView::ShowBox(const std::string& caption, const std::string& text, int icon,
                             const std::string& detail) {
  QMessageBox box(static_cast<QMessageBox::Icon>(icon), FromStd(caption), DisplayText(text),
                  QMessageBox::Ok, this);
  // Shown as written: no text of ours is markup.
  box.setTextFormat(Qt::PlainText);
  // The informative line is the system's words and a path: never markup.
  if (!detail.empty()) {
    box.setInformativeText(FromStd(detail));
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
      label->setTextFormat(Qt::PlainText);
  }
  box.setWindowModality(Qt::ApplicationModal);
  // A box sized to its short text alone leaves the window manager too little
  // title bar for the caption. Room for the caption in a bold face, plus the
  // frame's icon and buttons.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    QFont bold = box.font();
    bold.setBold(true);
    const int captionWidth = QFontMetrics(bold).horizontalAdvance(box.windowTitle()) + 120;
    grid->addItem(new QSpacerItem(captionWidth, 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  runMessageBox(box);
}

void QtMainFormView::MessageBox(const std::string& caption, const std::string& text) {
  ShowBox(caption, text, QMessageBox::NoIcon);
}

void QtMainFormView::DetailedMessageBox(const std::string& caption, const std::string& text,
                                        const std::string& detail) {
  ShowBox(caption, text, QMessageBox::NoIcon, detail);
}

void QtMainFormView::ErrorBox(const std::string& caption, const std::string& text) {
  ShowBox(caption, text, QMessageBox::Critical);
}

void QtMainFormView::ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void QtMainFormView::WaitMessages() {
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void QtMainFormView::SetTimerEnabled(bool enabled) {
  if (enabled) {
    timer1_->start();
  } else {
    timer1_->stop();
  }
}

void QtMainFormView::Beep() { QApplication::beep(); }

void QtMainFormView::CloseWindow() { close(); }

void QtMainFormView::closeEvent(QCloseEvent* event) {
  if (form_ && !form_->FormCloseQuery()) {
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace veltra
