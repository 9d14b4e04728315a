#include "settings/settings_window_qt.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QWindow>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/display.h"
#include "settings/settings_file.h"
#include "settings/settings_window.h"
#include "settings/sign_file_dialog_qt.h"
#include "startup/exit_status.h"

namespace tavrin {
namespace {

const QColor kGrey(192, 192, 192);
const QColor kWhite(255, 255, 255);

QIcon ProgramIcon() { return QIcon(QStringLiteral(":/tavrin/tavrin.png")); }

// The captions are Japanese, so the whole window is set in a Japanese face,
// as the form is on a Japanese desktop: a proportional one when there is
// one (like the UI Gothic faces), the default family only as a fallback.
QString JapaneseFamily() {
  const QStringList families = QFontDatabase::families(QFontDatabase::Japanese);
  for (const QString& family : families) {
    const QFontMetrics metrics{QFont(family)};
    if (metrics.horizontalAdvance(QLatin1Char('i')) !=
        metrics.horizontalAdvance(QLatin1Char('W'))) {
      return family;
    }
  }
  return families.isEmpty() ? QString() : families.front();
}

QFont WindowFont(QFont font) {
  font.setPointSize(9);
  const QString japanese = JapaneseFamily();
  if (!japanese.isEmpty()) {
    font.setFamilies({japanese, QFontInfo(font).family()});
  }
  return font;
}

// One pixel of a rule: Line1 is drawn as a one-pixel-high filled strip.
QWidget* MakeLine(QWidget* parent, const char* name, const QColor& colour) {
  auto* line = new QWidget(parent);
  line->setObjectName(QLatin1String(name));
  line->setAutoFillBackground(true);
  QPalette palette = line->palette();
  palette.setColor(QPalette::Window, colour);
  line->setPalette(palette);
  return line;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text,
                  Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignTop) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QLatin1String(name));
  label->setAlignment(alignment);
  label->setTextFormat(Qt::PlainText);
  return label;
}

void KeepOutOfTaskbar(QWidget& window) {
  // A tool window is a utility window to the window manager, which most
  // taskbars leave out; X11 also has an explicit state for it, which Qt does
  // not set itself. Qt keeps states it does not manage when it maps the
  // window, so the state is put on the native window before it is shown.
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return;
  xcb_connection_t* connection = x11->connection();
  auto atom = [connection](const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)),
                        name),
        nullptr);
    xcb_atom_t value =
        reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return value;
  };
  xcb_atom_t state = atom("_NET_WM_STATE");
  xcb_atom_t skip = atom("_NET_WM_STATE_SKIP_TASKBAR");
  if (state == XCB_ATOM_NONE || skip == XCB_ATOM_NONE) return;
  xcb_change_property(connection, XCB_PROP_MODE_APPEND,
                      static_cast<xcb_window_t>(window.winId()), state,
                      XCB_ATOM_ATOM, 32, 1, &skip);
  xcb_flush(connection);
}

}  // namespace

int TwipsToPixels(int twips, double dpi) {
  return static_cast<int>(std::lround(twips * dpi / 1440.0));
}

SettingsWindow::SettingsWindow(const frmMain& form, std::string settings_path,
                               SignFileDialog* dialog, QWidget* parent)
    : QDialog(parent),
      settings_path_(std::move(settings_path)),
      dialog_(dialog) {
  QScreen* screen =
      this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  dpi_x_ = screen ? screen->logicalDotsPerInchX() : 96.0;
  dpi_y_ = screen ? screen->logicalDotsPerInchY() : 96.0;

  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(QStringLiteral("Tavrin V1.01"));
  setWindowIcon(ProgramIcon());
  // A tool window keeps the form out of the taskbar; only the close box is
  // asked for, so no minimize or maximize button appears.
  setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFont(WindowFont(font()));
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, kGrey);
  palette.setColor(QPalette::Button, kGrey);
  setPalette(palette);
  setAutoFillBackground(true);

  BuildControls();
  txtSign_->setText(QString::fromStdString(form.txtSign));
  // Any stored value but 0 means on.
  chkSign_->setChecked(form.chkSign != 0);
  chkEach_->setChecked(form.chkEach != 0);

  outer_size_ = QSize(X(3840), Y(2970));
  setFixedSize(outer_size_);
  move(X(960), Y(1320));
  chkSign_->setFocus(Qt::OtherFocusReason);
  KeepOutOfTaskbar(*this);
}

void SettingsWindow::BuildControls() {
  auto* image = new QLabel(this);
  image->setObjectName(QStringLiteral("Image1"));
  image->setPixmap(ProgramIcon().pixmap(32, 32));
  image->setScaledContents(true);
  // The picture starts above the client area, so its top rows are cut off.
  image->setGeometry(X(240), Y(-120), X(480), Y(480));

  MakeLabel(this, "Label2", QStringLiteral("Tavrin for MS Exchange"))
      ->setGeometry(X(840), Y(120), X(2895), Y(255));
  // The etched rule: a dark line with a white one a pixel below and right.
  MakeLine(this, "Line1_0", palette().color(QPalette::WindowText))
      ->setGeometry(X(60), Y(420), X(3780) - X(60), 1);
  MakeLine(this, "Line1_1", kWhite)
      ->setGeometry(X(75), Y(435), X(3795) - X(75), 1);
  const Qt::Alignment centred = Qt::AlignHCenter | Qt::AlignTop;
  MakeLabel(this, "Label3_0", QStringLiteral("Tavrin for Linux の開発者"),
            centred)
      ->setGeometry(X(180), Y(600), X(3375), Y(255));
  MakeLabel(this, "Label3_1", QStringLiteral("https://tavrin.invalid/"),
            centred)
      ->setGeometry(X(180), Y(840), X(3375), Y(255));

  auto* frame = new QGroupBox(QStringLiteral("署名 "), this);
  frame->setObjectName(QStringLiteral("Frame1"));
  frame->setGeometry(X(120), Y(1080), X(3615), Y(1335));
  chkSign_ = new QCheckBox(QStringLiteral("署名をつける"), frame);
  chkSign_->setObjectName(QStringLiteral("chkSign"));
  chkSign_->setGeometry(X(120), Y(240), X(2295), Y(315));
  MakeLabel(frame, "Label1", QStringLiteral("署名ファイル"))
      ->setGeometry(X(120), Y(600), X(1095), Y(255));
  txtSign_ = new QLineEdit(frame);
  txtSign_->setObjectName(QStringLiteral("txtSign"));
  txtSign_->setGeometry(X(300), Y(900), X(3195), Y(270));
  QPalette white = txtSign_->palette();
  white.setColor(QPalette::Base, kWhite);
  txtSign_->setPalette(white);

  // btnRef belongs to the window but lies over the frame, above it.
  btnRef_ = new QPushButton(QStringLiteral("参照"), this);
  btnRef_->setObjectName(QStringLiteral("btnRef"));
  btnRef_->setGeometry(X(2760), Y(1500), X(855), Y(375));
  btnRef_->raise();
  chkEach_ = new QCheckBox(QStringLiteral("宛先別に送信する (複数)"), this);
  chkEach_->setObjectName(QStringLiteral("chkEach"));
  chkEach_->setGeometry(X(240), Y(2520), X(2475), Y(315));
  btnExit_ = new QPushButton(QStringLiteral("終了"), this);
  btnExit_->setObjectName(QStringLiteral("btnExit"));
  btnExit_->setGeometry(X(2760), Y(2520), X(855), Y(375));
  btnExit_->setDefault(true);

  setTabOrder(chkSign_, btnRef_);
  setTabOrder(btnRef_, txtSign_);
  setTabOrder(txtSign_, chkEach_);
  setTabOrder(chkEach_, btnExit_);
  connect(btnRef_, &QPushButton::clicked, this, &SettingsWindow::Browse);
  connect(btnExit_, &QPushButton::clicked, this, &QDialog::accept);
}

std::string SettingsWindow::SignText() const {
  return txtSign_->text().toStdString();
}

int16_t SettingsWindow::SignFlag() const {
  return chkSign_->isChecked() ? 1 : 0;
}

int16_t SettingsWindow::EachFlag() const {
  return chkEach_->isChecked() ? 1 : 0;
}

void SettingsWindow::Browse() {
  if (dialog_ == nullptr) return;
  std::optional<QString> chosen =
      dialog_->ChooseFile(this, SignatureFileRequest());
  if (chosen) txtSign_->setText(*chosen);
}

// Exit (accept), the close box and every other close request (reject, from
// QDialog's close handling) all end here, so the settings are written once.
void SettingsWindow::done(int result) {
  if (!saved_) {
    saved_ = true;
    SaveSettings(SignText(), SignFlag(), EachFlag(), settings_path_);
  }
  QDialog::done(result);
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
  // The form has no Cancel button, so Escape does not leave it.
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

bool SettingsWindow::event(QEvent* event) {
  const bool handled = QDialog::event(event);
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Move:
    case QEvent::WindowActivate:
      FitOuterSize();
      break;
    default:
      break;
  }
  return handled;
}

// The form's size includes the frame, which the window manager adds only
// once the window is mapped; the client area then shrinks by it, once.
// Without decorations (offscreen, no window manager) the margins stay empty.
void SettingsWindow::FitOuterSize() {
  if (frame_fitted_ || windowHandle() == nullptr) return;
  const QMargins margins = windowHandle()->frameMargins();
  if (margins.isNull()) return;
  frame_fitted_ = true;
  setFixedSize(outer_size_.shrunkBy(margins));
}

int RunSettingsWindow(frmMain& form, const std::string& settings_path) {
  if (!EnsureGuiApplication()) {
    std::fputs(
        "Tavrin: 設定画面を表示できません: "
        "ディスプレイに接続できません。\n",
        stderr);
    return kExitNoDisplay;
  }
  QtSignFileDialog dialog;
  SettingsWindow window(form, settings_path, &dialog);
  window.exec();
  form.txtSign = window.SignText();
  form.chkSign = window.SignFlag();
  form.chkEach = window.EachFlag();
  return kExitOk;
}

}  // namespace tavrin
