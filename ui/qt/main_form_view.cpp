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
#include <QStandardItemModel>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <functional>

#include "ports/port_list.h"
#include "ports/port_select.h"
#include "ui/port_label.h"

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

// An entry's line in the open list.
constexpr int kEntryRole = Qt::UserRole + 1;

// The port list's entries. An editable combo box puts an entry's edit role in
// its field and draws the open list from the display role: the field gets
// the short name, the open list the whole entry.
class PortListModel : public QStandardItemModel {
 public:
  using QStandardItemModel::QStandardItemModel;

  QVariant data(const QModelIndex& index, int role) const override {
    if (role == Qt::DisplayRole) {
      const QVariant entry = QStandardItemModel::data(index, kEntryRole);
      if (entry.isValid()) return entry;
    }
    return QStandardItemModel::data(index, role);
  }
};

// The port list, which tells before it opens, so that it can be read again,
// and opens as wide as its longest entry.
class PortComboBox : public QComboBox {
 public:
  using QComboBox::QComboBox;
  std::function<void()> aboutToOpen;

  void showPopup() override {
    if (aboutToOpen) aboutToOpen();
    QComboBox::showPopup();
    FitPopup();
  }

 private:
  // Wider than the box where an entry needs it, but never past the screen:
  // moved left first, cut off only when the screen itself is too narrow.
  void FitPopup() {
    QAbstractItemView* list = view();
    QWidget* popup = list->window();
    if (popup == window() || !popup->isVisible()) return;
    const int needed = popup->width() - list->viewport()->width() +
                       list->sizeHintForColumn(modelColumn());
    const QScreen* where = popup->screen() ? popup->screen() : screen();
    const QRect area = where ? where->availableGeometry() : QRect(popup->pos(), popup->size());
    const int width = std::min(std::max(popup->width(), needed), area.width());
    const int left = std::clamp(popup->x(), area.left(), area.left() + area.width() - width);
    popup->setGeometry(left, popup->y(), width, popup->height());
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
  comboBox2_->setModel(new PortListModel(comboBox2_));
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
    // Rounded down: on a screen Qt scales by a fraction (1.25) a pixel
    // rounded up would come out a fraction wider than the box.
    const double ratio = devicePixelRatioF();
    const auto device = [&](int length) {
      return static_cast<int>(std::floor(length * fit * ratio + 1e-9));
    };
    QPixmap shown = picture.scaled(QSize(device(picture.width()), device(picture.height())),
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
  // list comes as activated (Qt also sends it when a typed text equals an
  // entry); a typed path is confirmed by Enter or by leaving the field, both
  // of which end in editingFinished. The modified flag, cleared by every
  // confirmation and by every setting from code, tells a new typed text from
  // one already passed on.
  QLineEdit* portEdit = comboBox2_->lineEdit();
  connect(comboBox2_, &QComboBox::activated, this,
          [this](int index) { PortConfirmed(comboBox2_->itemData(index).toString()); });
  connect(portEdit, &QLineEdit::editingFinished, this, [this, portEdit] {
    // Opening the list takes the focus away; the pick that follows decides.
    if (comboBox2_->view()->isVisible()) return;
    if (portEdit->isModified()) PortTyped(portEdit->text());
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

void QtMainFormView::PortTyped(const QString& text) {
  // What an entry shows, typed back, is that entry.
  const int index = IndexShowing(text);
  PortConfirmed(index >= 0 ? comboBox2_->itemData(index).toString()
                           : FromStd(TypedPortName(text.toStdString())));
}

void QtMainFormView::PortConfirmed(const QString& port) {
  ShowPort(port);
  if (form_) form_->ComboBox2Change(port.toStdString());
  emit portChosen(port);
}

int QtMainFormView::IndexShowing(const QString& shown) const {
  for (int i = 0; i < comboBox2_->count(); ++i)
    if (comboBox2_->itemData(i, Qt::EditRole).toString() == shown) return i;
  return -1;
}

void QtMainFormView::ShowPort(const QString& port) {
  portName_ = port;
  const QString shown = FromStd(ShortPortName(port.toStdString()));
  comboBox2_->setCurrentIndex(comboBox2_->findData(port));
  QLineEdit* edit = comboBox2_->lineEdit();
  if (edit->text() != shown) edit->setText(shown);
  edit->setModified(false);
  // The box shows only what tells the device apart; the whole name, which
  // is what a Write opens, is a hover away.
  comboBox2_->setToolTip(port);
}

void QtMainFormView::SetCaption(const std::string& caption) { setWindowTitle(FromStd(caption)); }

std::function<std::vector<PortInfo>()> PortsWithFirst(PortName first,
                                                      std::function<std::vector<PortInfo>()> list) {
  return [first = std::move(first), list = std::move(list)] {
    std::vector<PortInfo> ports = list();
    std::string name = first.target;
    std::string error;
    // A usb: selector stands for the port its device is on at this reading,
    // and for none while it is unplugged or matched by several.
    if (first.IsUsb() && !ResolvePort(first, ports, name, error)) return ports;
    return name.empty() ? ports : WithPortFirst(std::move(ports), name);
  };
}

std::vector<std::string> StartPortNames(const PortName& first, const std::vector<PortInfo>& ports,
                                        std::string& waiting) {
  std::vector<std::string> names;
  for (const PortInfo& p : ports) names.push_back(p.name);
  std::string name, error;
  waiting.clear();
  if (first.IsUsb() && !ResolvePort(first, ports, name, error)) {
    names.insert(names.begin(), std::string());
    waiting = "Waiting for " + first.given + ": pick its port once it is plugged in";
  }
  return names;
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
  // stays picked, one that went stays in the field, and so does a path
  // being typed.
  QLineEdit* edit = comboBox2_->lineEdit();
  const bool typing = edit->isModified();
  const QString typed = edit->text();
  std::vector<std::string> names;
  Remember(portSource_());
  for (const PortInfo& p : knownPorts_) names.push_back(p.name);
  SetPortItems(names);
  ShowPort(portName_);
  if (typing) {
    edit->setText(typed);
    edit->setModified(true);
  }
}

void QtMainFormView::SetPortItems(const std::vector<std::string>& items) {
  comboBox2_->clear();
  for (const std::string& item : items) {
    const auto known = std::find_if(knownPorts_.begin(), knownPorts_.end(),
                                    [&item](const PortInfo& p) { return p.name == item; });
    PortInfo info;
    info.name = info.device = item;
    if (known != knownPorts_.end()) info = *known;
    const int row = comboBox2_->count();
    // What is opened is the item's data; the rest is for the eye.
    comboBox2_->addItem(FromStd(ShortPortName(item)), FromStd(item));
    comboBox2_->setItemData(row, FromStd(PortEntryText(info)), kEntryRole);
    if (known != knownPorts_.end())
      comboBox2_->setItemData(row, PortToolTip(*known), Qt::ToolTipRole);
  }
}

void QtMainFormView::SetPortIndex(int index) {
  ShowPort(index >= 0 && index < comboBox2_->count() ? comboBox2_->itemData(index).toString()
                                                     : QString());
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
