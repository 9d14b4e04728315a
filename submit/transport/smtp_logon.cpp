/*
 * Finds the secret for an SMTP sign-on, replaces it when the server refuses it, and stores a typed
 * one once it has worked. Obtain comes first: it sets the host and clears the state that the later
 * calls read. Renew takes the server's refusal and returns true when a newly typed password is
 * ready for another try. Accepted belongs after a successful sign-on, so a mistyped password does
 * not reach the keyring. What links them is source_, which records where the current secret came
 * from.
 */
#include "submit/transport/smtp_logon.h"

#include "common/report.h"
#include "submit/transport/logon_prompt.h"
#include "submit/transport/secret_command.h"

namespace tavrin {
namespace {

MailFailure Failure(long number, std::string description, FailureKind kind) {
  return {number, std::move(description), kind};
}

bool CanAsk() {
  LogonAsker* asker = CurrentLogonAsker();
  return asker != nullptr && asker->CanAsk();
}

}  // namespace

KeyringOptions SmtpLogon::Keyring(bool may_prompt) const {
  KeyringOptions options;
  options.may_prompt = may_prompt;
  options.timeout_seconds = timeout_;
  return options;
}

// How to store the password so that the next run finds it.
std::string SmtpLogon::Missing() const {
  return "サーバー " + host_ + " のユーザー " + options_.user +
         " のパスワードが鍵束 (Secret Service) にありません。secret-tool "
         "store --label='" +
         KeyringLabel(host_, options_.user) + "' host " + host_ +
         " service smtp user " + options_.user +
         " で鍵束に保存するか、[SMTP] password_command= にパスワードを出力"
         "するコマンドを書いてください。";
}

std::string SmtpLogon::NoKeyring(const std::string& detail) const {
  return "鍵束 (Secret Service) を使えません (" + detail + ")。サーバー " +
         host_ + " のユーザー " + options_.user +
         " のパスワードは、[SMTP] password_command= にパスワードを出力する"
         "コマンドを書くか、デスクトップのセッションで secret-tool store "
         "--label='" +
         KeyringLabel(host_, options_.user) + "' host " + host_ +
         " service smtp user " + options_.user + " で保存してください。";
}

// Sources are tried in a fixed order: token command, password command, keyring, then the user. A
// configured command is final, so its failure is returned without trying the keyring.
MailFailure SmtpLogon::Obtain(const std::string& host, Secret* secret) {
  host_ = host;
  source_ = Source::kNone;
  asked_ = 0;
  save_ = false;
  keyring_usable_ = false;
  keyring_problem_.clear();
  item_ = {};
  if (!options_.oauth2_token_command.empty()) {
    source_ = Source::kCommand;
    return RunSecretCommand(options_.oauth2_token_command,
                            "oauth2_token_command", timeout_, secret);
  }
  if (!options_.password_command.empty()) {
    source_ = Source::kCommand;
    return RunSecretCommand(options_.password_command, "password_command",
                            timeout_, secret);
  }
  // Without a user there is nothing to look up: this succeeds with source_ still kNone and *secret
  // untouched, which Renew recognizes if the server then demands a logon.
  if (options_.user.empty()) return {};

  const bool can_ask = CanAsk();
  KeyringResult found =
      LookUpSmtpSecret(host_, options_.user, Keyring(can_ask), secret, &item_);
  switch (found.status) {
    case KeyringStatus::kDone:
      keyring_usable_ = true;
      source_ = Source::kKeyring;
      return {};
    // Returns without asking even when someone could answer, and marks the failure temporary.
    case KeyringStatus::kLocked:
      // The secret is there; the keyring opens when the user unlocks it
      // (logs on to the desktop), so a later try can succeed.
      return Failure(mail_control_error::kLoginFail,
                     "鍵束 (Secret Service) のロックが解除されていないため、"
                     "サーバー " +
                         host_ + " のユーザー " + options_.user +
                         " のパスワードを取り出せません。",
                     FailureKind::kTemporary);
    case KeyringStatus::kNotFound:
      keyring_usable_ = true;
      if (!can_ask) {
        return Failure(mail_control_error::kLoginFail, Missing(),
                       FailureKind::kGeneral);
      }
      break;
    case KeyringStatus::kNoService:
    case KeyringStatus::kFailed:
      // Kept for Ask, which needs the detail for its message if the asker turns out unable to ask.
      keyring_problem_ = found.detail;
      if (!can_ask) {
        return Failure(mail_control_error::kLoginFail, NoKeyring(found.detail),
                       FailureKind::kGeneral);
      }
      ReportNotice(NoKeyring(found.detail));
      break;
  }
  return Ask("", secret);
}

// Counts the attempt before its outcome is known, so cancelled and impossible asks use up the
// limit too. On any answer but kEntered the secret is wiped.
MailFailure SmtpLogon::Ask(const std::string& reason, Secret* secret) {
  LogonAsker* asker = CurrentLogonAsker();
  LogonRequest request;
  request.server = host_;
  request.user = options_.user;
  request.reason = reason;
  request.can_save = keyring_usable_;
  ++asked_;
  const LogonAnswer answer =
      asker ? asker->Ask(request, secret, &save_) : LogonAnswer::kCannotAsk;
  switch (answer) {
    case LogonAnswer::kEntered:
      source_ = Source::kAsked;
      // Drops a save wish the asker set although saving was not offered, so Accepted does not try
      // an unusable keyring.
      if (!keyring_usable_) save_ = false;
      return {};
    case LogonAnswer::kCancelled:
      secret->Wipe();
      return Failure(mail_control_error::kUserAbort,
                     "パスワードの入力が取り消されました。",
                     FailureKind::kGeneral);
    case LogonAnswer::kCannotAsk:
      break;
  }
  secret->Wipe();
  return Failure(mail_control_error::kLoginFail,
                 keyring_usable_ ? Missing() : NoKeyring(keyring_problem_),
                 FailureKind::kGeneral);
}

bool SmtpLogon::Renew(MailFailure* failure, Secret* secret) {
  // With a user set, a 530 falls through to the test below and is returned unchanged.
  if (failure->number == 530 && options_.user.empty() &&
      source_ == Source::kNone) {
    failure->description =
        "サーバー " + host_ +
        " はログオン (AUTH) を求めていますが、メールプロファイルの [SMTP] "
        "user= にユーザー名がありません。user= を書いてください (" +
        failure->description + ")";
    failure->kind = FailureKind::kGeneral;
    return false;
  }
  // 535: the credentials were wrong. A command's output is the command's
  // business; a stored or typed password may be typed again.
  if (failure->number != 535) return false;
  // Ask sets source_ to kAsked, so a refused keyring password, once retyped, can be saved by
  // Accepted.
  if (source_ != Source::kKeyring && source_ != Source::kAsked) return false;
  // The first question in Obtain counts as well: after one there, the first renewal is the second
  // ask.
  if (asked_ >= kMaxLogonAsks || !CanAsk()) return false;
  MailFailure asked = Ask(failure->description, secret);
  if (!asked.failed()) return true;
  // A cancel replaces the server's refusal; if nobody could be asked, the caller keeps the
  // original 535.
  if (asked.number == mail_control_error::kUserAbort) *failure = asked;
  return false;
}

// A failed store only warns, since the sign-on itself has succeeded.
void SmtpLogon::Accepted(const Secret& secret) {
  if (source_ != Source::kAsked || !save_) return;
  // Cleared before storing, so a further call for the same password neither stores nor warns
  // again.
  save_ = false;
  KeyringResult stored =
      StoreSmtpSecret(host_, options_.user, secret, item_, Keyring(CanAsk()));
  if (stored.status == KeyringStatus::kDone) return;
  std::string why = stored.detail;
  if (stored.status == KeyringStatus::kLocked) why = "ロックされています";
  if (why.empty()) why = "不明なエラー";
  ReportWarning("パスワードを鍵束 (Secret Service) に保存できませんでした (" +
                why + ")。");
}

}  // namespace tavrin
