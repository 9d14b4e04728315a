/*
 * Asks for a mail server password in a modal dialog and hands it to the caller through a callback.
 * RunLogonBox first makes sure a window can be seen, then runs the dialog, and only after OK does
 * it read the save choice and have TakePassword pass the bytes on. The password is never returned:
 * the callback gets a pointer and a length that hold only during the call, because the buffer is
 * overwritten right afterwards.
 */
#include "window/logon_box_qt.h"

#include <string.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/printable.h"
#include "window/display.h"
#include "window/japanese_ui_qt.h"

namespace tavrin {
namespace {

QString Shown(const std::string& text) {
  return QString::fromStdString(Printable(text));
}

QLabel* PlainLabel(const QString& text, const char* name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QLatin1String(name));
  // Server text carries "<address>" and must never be read as markup.
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

LogonBox::LogonBox(const LogonBoxText& text, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("Tavrin - ログオン"));
  setWindowIcon(ProgramIcon());
  setFont(WithJapaneseFamily(font()));
  setWindowModality(Qt::ApplicationModal);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(PlainLabel(
      QStringLiteral("メールサーバーにログオンします。パスワードを入力してくだ"
                     "さい。"),
      "heading", this));
  QLabel* reason = PlainLabel(Shown(text.reason), "reason", this);
  reason->setWordWrap(true);
  // Without a reason the label is hidden, so no blank line is left above the form.
  reason->setVisible(!text.reason.empty());
  layout->addWidget(reason);

  auto* form = new QFormLayout();
  form->addRow(QStringLiteral("サーバー:"),
               PlainLabel(Shown(text.server), "server", this));
  form->addRow(QStringLiteral("ユーザー:"),
               PlainLabel(Shown(text.user), "user", this));
  password_ = new QLineEdit(this);
  password_->setObjectName(QStringLiteral("password"));
  password_->setEchoMode(QLineEdit::Password);
  // No input method may keep or suggest what is typed here.
  password_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData |
                                 Qt::ImhNoPredictiveText);
  form->addRow(QStringLiteral("パスワード:"), password_);
  layout->addLayout(form);

  save_ = new QCheckBox(QStringLiteral("パスワードを保存する"), this);
  save_->setObjectName(QStringLiteral("save"));
  // When saving is not possible the box stays visible but greyed; RunLogonBox checks isEnabled as
  // well as isChecked before it reports a wish to save.
  save_->setEnabled(text.can_save);
  layout->addWidget(save_);

  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  ok_->setObjectName(QStringLiteral("ok"));
  ok_->setDefault(true);
  // textChanged fires only on a change, so the state for the empty field has to be set by hand. A
  // single space already enables OK, as the text is not trimmed.
  ok_->setEnabled(false);
  QPushButton* cancel = buttons->addButton(QStringLiteral("キャンセル"),
                                           QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("cancel"));
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(password_, &QLineEdit::textChanged, this,
          [this](const QString& typed) { ok_->setEnabled(!typed.isEmpty()); });
  password_->setFocus();
}

void LogonBox::TakePassword(
    const std::function<void(const char*, std::size_t)>& take) {
  QByteArray bytes = password_->text().toUtf8();
  // The size counts UTF-8 bytes, not characters: "é" gives 2. The callback must copy what it wants
  // to keep.
  take(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  // A plain memset could be dropped by the compiler, since the buffer is not read again.
  explicit_bzero(bytes.data(), static_cast<std::size_t>(bytes.size()));
  // text() shares the field's own buffer: writing through it before the
  // copy-on-write detaches overwrites the field's copy too.
  QString shared = password_->text();
  auto* chars = const_cast<QChar*>(shared.constData());
  for (qsizetype i = 0; i < shared.size(); ++i) chars[i] = QChar(u'\0');
  password_->clear();
}

bool LogonBoxCanShow() {
  if (!EnsureGuiApplication()) return false;
  // EnsureGuiApplication returns true for a QApplication that already exists without looking at
  // its platform, so one started on a platform with no visible window is ruled out here.
  const QString name = QGuiApplication::platformName();
  return name != QLatin1String("offscreen") &&
         name != QLatin1String("minimal") &&
         name != QLatin1String("minimalegl");
}

}  // namespace tavrin

namespace tavrin {

LogonBoxResult RunLogonBox(
    const LogonBoxText& text,
    const std::function<void(const char*, std::size_t, bool)>& take) {
  if (!LogonBoxCanShow()) return LogonBoxResult::kNoDisplay;
  LogonBox box(text);
  // exec blocks until the dialog closes. Cancel, Escape and closing the window all end here, and
  // take is not called.
  if (box.exec() != QDialog::Accepted) return LogonBoxResult::kCancelled;
  const bool save = box.save()->isEnabled() && box.save()->isChecked();
  box.TakePassword(
      [&](const char* data, std::size_t size) { take(data, size, save); });
  return LogonBoxResult::kEntered;
}

}  // namespace tavrin
