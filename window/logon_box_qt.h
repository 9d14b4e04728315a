// The logon box: the server and user the mail profile names, the password
// typed without echo, and "パスワードを保存する". Built apart from showing
// it, so its look can be checked without a person. Qt only; not for core
// code.
#ifndef TAVRIN_WINDOW_LOGON_BOX_QT_H_
#define TAVRIN_WINDOW_LOGON_BOX_QT_H_

#include <QDialog>
#include <cstddef>
#include <functional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tavrin {

struct LogonBoxText {
  std::string server;
  std::string user;
  std::string reason;  // the server's refusal of the last password, or ""
  bool can_save = false;
};

// The box, titled "Tavrin - ログオン", application-modal. OK stays off
// while the password is empty. Children's object names: server, user,
// reason, password, save, ok, cancel.
class LogonBox : public QDialog {
  Q_OBJECT

 public:
  explicit LogonBox(const LogonBoxText& text, QWidget* parent = nullptr);

  QLineEdit* password() const { return password_; }
  QCheckBox* save() const { return save_; }
  QPushButton* ok() const { return ok_; }

  // The typed password in UTF-8, handed to take, then wiped from the box
  // (the field's text and the copies made here); take must copy it.
  void TakePassword(const std::function<void(const char*, std::size_t)>& take);

 private:
  QLineEdit* password_ = nullptr;
  QCheckBox* save_ = nullptr;
  QPushButton* ok_ = nullptr;
};

enum class LogonBoxResult { kEntered, kCancelled, kNoDisplay };

// Shows the box until OK or cancel (Escape, the close button). On OK calls
// take(password, size, save) and returns kEntered. With no visible display
// (none at all, or an offscreen platform that nobody sees) returns
// kNoDisplay at once.
LogonBoxResult RunLogonBox(
    const LogonBoxText& text,
    const std::function<void(const char*, std::size_t, bool)>& take);

// Whether a box shown now would reach a person (and the application is
// made for it).
bool LogonBoxCanShow();

}  // namespace tavrin

#endif  // TAVRIN_WINDOW_LOGON_BOX_QT_H_
