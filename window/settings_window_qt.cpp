#include "window/settings_window_qt.h"

#include <QAccessible>
#include <QAccessibleWidget>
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
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "common/report.h"
#include "settings/settings_file.h"
#include "settings/settings_window.h"
#include "window/display.h"
#include "window/form_layout.h"
#include "window/japanese_ui_qt.h"
#include "window/session_end_qt.h"
#include "window/sign_file_dialog_qt.h"
#include "window/stored_path_qt.h"
#include "window/window_look_qt.h"
#include "window/x11_hints_qt.h"

namespace tavrin {
namespace {

QFont WindowFont(QFont font) {
  font.setPointSize(9);
  return WithJapaneseFamily(font);
}

// Marks the widgets that draw Line1, so assistive technology is told they
// are a separator, not a pane.
constexpr char kRuleProperty[] = "tavrinRule";

QAccessibleInterface* RuleAccessible(const QString& key, QObject* object) {
  if (key != QLatin1String("QWidget") || !object->isWidgetType() ||
      !object->property(kRuleProperty).toBool()) {
    return nullptr;
  }
  return new QAccessibleWidget(static_cast<QWidget*>(object),
                               QAccessible::Separator);
}

// One pixel of a rule: Line1 is drawn as a one-pixel-high strip filled with
// a colour of the window's palette.
QWidget* MakeLine(QWidget* parent, const char* name, QPalette::ColorRole role) {
  static const bool installed = [] {
    QAccessible::installFactory(RuleAccessible);
    return true;
  }();
  (void)installed;
  auto* line = new QWidget(parent);
  line->setObjectName(QLatin1String(name));
  line->setProperty(kRuleProperty, true);
  line->setAutoFillBackground(true);
  line->setBackgroundRole(role);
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
    painter.setPen(palette().color(QPalette::Dark));
    painter.drawRect(0, top, right - 1, bottom - top - 1);
    painter.setPen(palette().color(QPalette::Light));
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

}  // namespace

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
  // Every colour of the window's own look at once: a theme's text colour on the
  // design's grey (light text on #C0C0C0 under a dark theme) is unreadable.
  setPalette(DesignPalette());
  setAutoFillBackground(true);

  BuildControls(form);
  txtSign_->setText(loaded_sign_text_);
  // Any stored value but 0 means on.
  chkSign_->setChecked(form.chkSign != 0);
  chkEach_->setChecked(form.chkEach != 0);
  FitToText();

  // The form's size is its inside; the window manager adds its frame
  // around it, so every control stays in view whatever the frame.
  setFixedSize(client_size_);
  move(X(960), Y(1320));
  chkSign_->setFocus(Qt::OtherFocusReason);
}

SettingsWindow::~SettingsWindow() {
  if (worker_.joinable()) worker_.join();
  if (busy_shown_) QApplication::restoreOverrideCursor();
}

void SettingsWindow::BuildControls(const frmMain& form) {
  BuildHeading(form);
  BuildSignatureFrame();
  BuildButtons();
  ConnectControls();
  DescribeControls();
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
  MakeLine(this, "Line1_0", QPalette::WindowText)
      ->setGeometry(X(60), Y(420), X(3780) - X(60), 1);
  MakeLine(this, "Line1_1", QPalette::Light)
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
  QLabel* label1 = MakeLabel(frame, "Label1", QStringLiteral("署名ファイル"));
  label1->setGeometry(X(120), Y(600), X(1095), Y(255));
  txtSign_ = new QLineEdit(frame);
  txtSign_->setObjectName(QStringLiteral("txtSign"));
  txtSign_->setGeometry(X(300), Y(900), X(3195), Y(270));
  // Label1 names the field: screen readers say "署名ファイル", not the
  // frame's caption.
  label1->setBuddy(txtSign_);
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

// What assistive technology says for the controls whose own text does not
// name them: the picture, and the frame without its caption's trailing
// space.
void SettingsWindow::DescribeControls() {
  findChild<QLabel*>(QStringLiteral("Image1"))
      ->setAccessibleName(QStringLiteral("Tavrin"));
  findChild<QWidget*>(QStringLiteral("Frame1"))
      ->setAccessibleName(QStringLiteral("署名"));
}

void SettingsWindow::FitToText() {
  // The controls in the window's coordinates; the frame's children move
  // and grow inside it.
  QWidget* frame = findChild<QWidget*>(QStringLiteral("Frame1"));
  std::vector<QWidget*> controls;
  std::vector<FormItem> items;
  for (QWidget* control : findChildren<QWidget*>()) {
    if (control->isWindow()) continue;
    const QRect box(control->mapTo(this, QPoint(0, 0)), control->size());
    const QSize need = NeededSize(control);
    controls.push_back(control);
    items.push_back({{box.x(), box.y(), box.width(), box.height()},
                     need.width(),
                     need.height(),
                     control == frame});
  }
  const FormLayout layout = LayOutForm(items, X(3840), Y(2970));
  QPoint frame_origin;
  for (std::size_t i = 0; i < controls.size(); ++i) {
    if (controls[i] == frame) {
      frame_origin = QPoint(layout.boxes[i].x, layout.boxes[i].y);
    }
  }
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const FormBox& b = layout.boxes[i];
    QRect box(b.x, b.y, b.width, b.height);
    if (controls[i]->parentWidget() == frame) box.translate(-frame_origin);
    controls[i]->setGeometry(box);
  }
  client_size_ = QSize(layout.width, layout.height);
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
  if (chosen && !left_ && !quiet_) txtSign_->setText(*chosen);
}

void SettingsWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The focus is drawn from the start, not only after the first Tab (Qt
  // clears this as the window is shown).
  setAttribute(Qt::WA_KeyboardFocusChange);
  // Qt's hints always allow resizing; a fixed window says it cannot be
  // resized or maximized, or window managers that go by the hints
  // (fluxbox) offer both.
  if (QWindow* handle = windowHandle()) SetFixedWindowHints(handle);
}

void SettingsWindow::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // A title bar that offers maximize whatever the window says (Qt's own on
  // Wayland) must not change the fixed form: the request is undone.
  if (event->type() == QEvent::WindowStateChange &&
      (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) {
    setWindowState(windowState() &
                   ~(Qt::WindowMaximized | Qt::WindowFullScreen));
  }
}

// Exit (accept), the close box and every other close request (reject, from
// QDialog's close handling) all end here. The window goes only once the
// values are saved, or after a close request that follows a failed save:
// leaving without a word would lose the user's changes unseen.
void SettingsWindow::done(int result) {
  if (left_ || Saving() || reporting_) return;
  StartSave(result);
}

// A save normally takes milliseconds and is made here. When another save
// holds the lock, it is waited for on a thread of its own (up to the
// update's time limit), the window greyed and the cursor busy meanwhile,
// so the window still draws and the desktop does not take it for hung.
void SettingsWindow::StartSave(int result) {
  leave_result_ = result;
  const std::string sign = SignText();
  const int16_t sign_flag = SignFlag();
  const int16_t each_flag = EachFlag();
  const ProfileWriteStatus now = SaveSettings(
      sign, sign_flag, each_flag, settings_path_, std::chrono::milliseconds(0));
  if (!LockWasBusy(now)) return FinishSave(now);
  ShowBusy(true);
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    worker_status_.reset();
  }
  worker_ = std::thread([this, sign, sign_flag, each_flag] {
    const ProfileWriteStatus status =
        SaveSettings(sign, sign_flag, each_flag, settings_path_);
    {
      std::lock_guard<std::mutex> lock(worker_mutex_);
      worker_status_ = status;
    }
    QMetaObject::invokeMethod(this, &SettingsWindow::TakeWorkerResult,
                              Qt::QueuedConnection);
  });
}

void SettingsWindow::TakeWorkerResult() {
  if (!worker_.joinable()) return;  // taken already by SaveNow
  worker_.join();
  ProfileWriteStatus status;
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    status = worker_status_.value_or(ProfileWriteStatus());
  }
  ShowBusy(false);
  FinishSave(status);
}

void SettingsWindow::FinishSave(const ProfileWriteStatus& status) {
  if (status.ok()) return Leave(leave_result_, true);
  // What could not be saved, then why on a line of its own (the detail): a
  // line break in the text itself would not survive the scrubbing of
  // control characters.
  const std::string text = SaveFailureText(settings_path_, status);
  const std::size_t cut = text.find('\n');
  const std::string what = text.substr(0, cut);
  const std::string why =
      cut == std::string::npos ? std::string() : text.substr(cut + 1);
  const bool give_up = quiet_ || (leave_result_ == Rejected && failed_before_);
  failed_before_ = true;
  if (give_up) {
    StderrReporter().Report(what, why);
    RecordOutcome(Outcome::kSettingsNotSaved);
    return Leave(leave_result_, false);
  }
  reporting_ = true;
  ReportError(what, Outcome::kSettingsNotSaved, why);
  reporting_ = false;
  // The end of the session came while the box was up: save as a close
  // does, once more.
  if (quiet_) StartSave(Rejected);
}

void SettingsWindow::Leave(int result, bool saved) {
  left_ = true;
  saved_ok_ = saved;
  QDialog::done(result);
}

void SettingsWindow::ShowBusy(bool busy) {
  if (busy == busy_shown_) return;
  busy_shown_ = busy;
  for (QWidget* control :
       {static_cast<QWidget*>(chkSign_), static_cast<QWidget*>(txtSign_),
        static_cast<QWidget*>(btnRef_), static_cast<QWidget*>(chkEach_),
        static_cast<QWidget*>(btnExit_)}) {
    control->setEnabled(!busy);
  }
  if (busy) {
    QApplication::setOverrideCursor(Qt::BusyCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
}

void SettingsWindow::LeaveQuietly() {
  quiet_ = true;
  // A box or the file dialog over the window ends first; its caller then
  // sees quiet_ and leaves.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top == this || !top->isVisible()) continue;
    if (auto* other = qobject_cast<QDialog*>(top)) other->reject();
  }
  if (!left_ && !Saving() && !reporting_) StartSave(Rejected);
}

ProfileWriteStatus SettingsWindow::SaveNow() {
  if (worker_.joinable()) {
    worker_.join();
    std::lock_guard<std::mutex> lock(worker_mutex_);
    return worker_status_.value_or(ProfileWriteStatus());
  }
  return SaveSettings(SignText(), SignFlag(), EachFlag(), settings_path_);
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
                                       const std::string& settings_path,
                                       const ExitStatusFunction& exit_status) {
  if (!EnsureGuiApplication()) {
    std::fputs(
        "Tavrin: 設定画面を表示できません: "
        "ディスプレイに接続できません。\n",
        stderr);
    return SettingsWindowResult::kNoDisplay;
  }
  QtSignFileDialog dialog;
  SettingsWindow window(form, settings_path, &dialog);
  SessionEnd session_end(&window, settings_path, exit_status);
  window.exec();
  form.txtSign = window.SignText();
  form.chkSign = window.SignFlag();
  form.chkEach = window.EachFlag();
  return window.Saved() ? SettingsWindowResult::kClosed
                        : SettingsWindowResult::kNotSaved;
}

}  // namespace tavrin
