#include "window/settings_window_qt.h"

#include <iconv.h>
#include <langinfo.h>

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QStringDecoder>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "common/report.h"
#include "settings/settings_file.h"
#include "settings/settings_window.h"
#include "window/display.h"
#include "window/japanese_ui_qt.h"
#include "window/sign_file_dialog_qt.h"

namespace tavrin {
namespace {

const QColor kGrey(192, 192, 192);
const QColor kDarkGrey(128, 128, 128);
const QColor kWhite(255, 255, 255);

QFont WindowFont(QFont font) {
  font.setPointSize(9);
  return WithJapaneseFamily(font);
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

// Frame1 as the form draws it: an etched rectangle whose top edge runs
// through the middle of the caption, the caption standing on it at the
// children's left margin. Styles draw the caption above the frame instead,
// which pushes the edge down onto chkSign.
class EtchedFrame : public QGroupBox {
 public:
  EtchedFrame(const QString& title, int caption_left, QWidget* parent)
      : QGroupBox(title, parent), caption_left_(caption_left) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QFontMetrics metrics(font());
    const int top = metrics.height() / 2;
    const int right = width() - 1;
    const int bottom = height() - 1;
    painter.setPen(kDarkGrey);
    painter.drawRect(0, top, right - 1, bottom - top - 1);
    painter.setPen(kWhite);
    painter.drawLine(1, top + 1, right - 2, top + 1);
    painter.drawLine(1, top + 1, 1, bottom - 1);
    painter.drawLine(0, bottom, right, bottom);
    painter.drawLine(right, top, right, bottom);
    const QRect caption(caption_left_, 0, metrics.horizontalAdvance(title()),
                        metrics.height());
    painter.fillRect(caption, palette().color(QPalette::Window));
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(caption, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                     title());
  }

 private:
  int caption_left_;
};

std::optional<std::string> Convert(const std::string& bytes, const char* from) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* put = out.data();
  std::size_t out_left = out.size();
  const std::size_t result = iconv(cd, &in, &in_left, &put, &out_left);
  iconv_close(cd);
  if (result == static_cast<std::size_t>(-1) || in_left != 0) {
    return std::nullopt;
  }
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace

QString StoredPathText(const std::string& bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8);
  const QString text = utf8(QByteArrayView(bytes.data(), bytes.size()));
  if (!utf8.hasError()) return text;
  const char* codeset = nl_langinfo(CODESET);
  if (codeset != nullptr && std::strcmp(codeset, "UTF-8") != 0 &&
      std::strcmp(codeset, "ANSI_X3.4-1968") != 0) {
    if (auto decoded = Convert(bytes, codeset)) {
      return QString::fromStdString(*decoded);
    }
  }
  if (auto decoded = Convert(bytes, "CP932")) {
    return QString::fromStdString(*decoded);
  }
  return text;  // with U+FFFD where bytes made no sense
}

int TwipsToPixels(int twips, double dpi) {
  return static_cast<int>(std::lround(twips * dpi / 1440.0));
}

SettingsWindow::SettingsWindow(const frmMain& form, std::string settings_path,
                               SignFileDialog* dialog, QWidget* parent)
    : QDialog(parent),
      settings_path_(std::move(settings_path)),
      dialog_(dialog),
      loaded_sign_bytes_(form.txtSign),
      loaded_sign_text_(StoredPathText(form.txtSign)) {
  QScreen* screen =
      this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  dpi_x_ = screen ? screen->logicalDotsPerInchX() : 96.0;
  dpi_y_ = screen ? screen->logicalDotsPerInchY() : 96.0;

  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(QStringLiteral("Tavrin V1.01"));
  setWindowIcon(ProgramIcon());
  // A fixed dialog with a close box only: the hints (Motif functions and
  // decorations) say no minimize and no maximize. The window stays a
  // normal one in the taskbar and the Alt+Tab list, so that neither a
  // window manager that minimizes it anyway nor a window over it can lose
  // it.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setFont(WindowFont(font()));
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, kGrey);
  palette.setColor(QPalette::Button, kGrey);
  setPalette(palette);
  setAutoFillBackground(true);

  BuildControls(form);
  txtSign_->setText(loaded_sign_text_);
  // Any stored value but 0 means on.
  chkSign_->setChecked(form.chkSign != 0);
  chkEach_->setChecked(form.chkEach != 0);

  // The form's size is its inside; the window manager adds its frame
  // around it, so every control stays in view whatever the frame.
  setFixedSize(ClientSize());
  move(X(960), Y(1320));
  chkSign_->setFocus(Qt::OtherFocusReason);
}

QSize SettingsWindow::ClientSize() const { return QSize(X(3840), Y(2970)); }

void SettingsWindow::BuildControls(const frmMain& form) {
  BuildHeading(form);
  BuildSignatureFrame();
  BuildButtons();
  ConnectControls();
}

// The picture, the mail system's name, the etched rule and the two lines
// about the developer.
void SettingsWindow::BuildHeading(const frmMain& form) {
  auto* image = new QLabel(this);
  image->setObjectName(QStringLiteral("Image1"));
  image->setPixmap(ProgramIcon().pixmap(32, 32));
  image->setScaledContents(true);
  // The picture starts above the client area, so its top rows are cut off.
  image->setGeometry(X(240), Y(-120), X(480), Y(480));

  // The mail system's name can be long (an SMTP host): it is cut to the
  // label, and the whole of it is the tooltip.
  const QString system = QString::fromStdString(form.Label2);
  QLabel* label2 = MakeLabel(this, "Label2", system);
  label2->setGeometry(X(840), Y(120), X(2895), Y(255));
  const QString fitted =
      QFontMetrics(label2->font()).elidedText(system, Qt::ElideRight, X(2895));
  if (fitted != system) {
    label2->setText(fitted);
    label2->setToolTip(system);
  }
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
}

// Frame1 with what it holds: chkSign, Label1 and txtSign.
void SettingsWindow::BuildSignatureFrame() {
  auto* frame = new EtchedFrame(QStringLiteral("署名 "), X(120), this);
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
}

// btnRef, chkEach and btnExit, children of the window itself.
void SettingsWindow::BuildButtons() {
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
}

// The form's tab order, and what the two buttons do.
void SettingsWindow::ConnectControls() {
  setTabOrder(chkSign_, btnRef_);
  setTabOrder(btnRef_, txtSign_);
  setTabOrder(txtSign_, chkEach_);
  setTabOrder(chkEach_, btnExit_);
  connect(btnRef_, &QPushButton::clicked, this, &SettingsWindow::Browse);
  connect(btnExit_, &QPushButton::clicked, this, &QDialog::accept);
}

std::string SettingsWindow::SignText() const {
  const QString shown = txtSign_->text();
  if (shown == loaded_sign_text_) return loaded_sign_bytes_;
  return shown.toStdString();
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
// A failed save is told while the window is still there: leaving without a
// word would lose the user's changes unseen.
void SettingsWindow::done(int result) {
  if (!left_) {
    left_ = true;
    const ProfileWriteStatus status =
        SaveSettings(SignText(), SignFlag(), EachFlag(), settings_path_);
    saved_ok_ = status.ok();
    if (!saved_ok_) {
      // What could not be saved, then why on a line of its own (the
      // detail): a line break in the text itself would not survive the
      // scrubbing of control characters.
      const std::string text = SaveFailureText(settings_path_, status);
      const std::size_t cut = text.find('\n');
      ReportError(
          text.substr(0, cut), Outcome::kSettingsNotSaved,
          cut == std::string::npos ? std::string() : text.substr(cut + 1));
    }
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

SettingsWindowResult RunSettingsWindow(frmMain& form,
                                       const std::string& settings_path) {
  if (!EnsureGuiApplication()) {
    std::fputs(
        "Tavrin: 設定画面を表示できません: "
        "ディスプレイに接続できません。\n",
        stderr);
    return SettingsWindowResult::kNoDisplay;
  }
  QtSignFileDialog dialog;
  SettingsWindow window(form, settings_path, &dialog);
  window.exec();
  form.txtSign = window.SignText();
  form.chkSign = window.SignFlag();
  form.chkEach = window.EachFlag();
  return window.Saved() ? SettingsWindowResult::kClosed
                        : SettingsWindowResult::kNotSaved;
}

}  // namespace tavrin
