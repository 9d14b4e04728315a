// SMTP submission through our own client (submit/smtp/client.h):
// one connection per run, TLS always verified, per-recipient results read
// from the server's replies.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/printable.h"
#include "submit/smtp/client.h"
#include "submit/smtp/connection.h"
#include "submit/smtp/describe.h"
#include "submit/smtp/url.h"
#include "submit/transport/secret.h"
#include "submit/transport/smtp_logon.h"
#include "submit/transport/smtp_transport.h"
#include "submit/transport/transport.h"

namespace tavrin {
namespace smtp_transport {

MailFailure SmtpTransport::CheckProfile() {
  const MailFailure bad = {mail_control_error::kFailure, "",
                           FailureKind::kGeneral};
  if (options_.url.empty()) {
    MailFailure f = bad;
    f.description = "メールプロファイルの [SMTP] url が設定されていません。";
    return f;
  }
  const std::string shown = UrlForDisplay(options_.url);
  if (!ParseSmtpUrl(options_.url, &url_) ||
      (url_.scheme != "smtp" && url_.scheme != "smtps")) {
    MailFailure f = bad;
    f.description = "[SMTP] url \"" + shown +
                    "\" は smtp://ホスト:587 または smtps://ホスト:465 の形で"
                    "指定してください。";
    return f;
  }
  if (url_.has_user_info) {
    // A password in the URL would be stored in the clear in the profile.
    MailFailure f = bad;
    f.description = "[SMTP] url \"" + shown +
                    "\" にユーザー名やパスワードを書かず、user= と "
                    "password_command= で指定してください。";
    return f;
  }
  if (url_.scheme == "smtp" && options_.allow_plaintext &&
      !IsLoopbackHost(url_.host)) {
    MailFailure f = bad;
    f.description =
        "暗号化なしの送信 (allow_plaintext=1) はループバック"
        "アドレスのサーバーにだけ使えます: " +
        url_.host;
    return f;
  }
  if (!options_.ca_file.empty() &&
      access(options_.ca_file.c_str(), R_OK) != 0) {
    MailFailure f = bad;
    f.description =
        "[SMTP] ca_file \"" + options_.ca_file + "\" を読めません。";
    return f;
  }
  return {};
}

MailFailure SmtpTransport::ReadCredentials() {
  return logon_.Obtain(url_.host, &secret_);
}

void SmtpTransport::Drop() {
  // Messages in flight on a connection given up have no answer.
  flights_.clear();
  flight_bytes_ = 0;
  client_.reset();
  connection_.reset();
}

// A new connection, signed on. Environment proxies play no part: the
// connection goes straight to the host of the URL.
MailFailure SmtpTransport::Connect() {
  Drop();
  auto connection = std::make_unique<SmtpConnection>();
  connection->SetCancel(cancel_fd_);
  IoError io = connection->Connect(url_.host, url_.port, timeout_ * 1000);
  if (io.failed()) return DescribeIo(io);
  bool plain_ok = url_.scheme == "smtp" && options_.allow_plaintext;
  if (plain_ok && !connection->PeerIsLoopback()) {
    return {mail_control_error::kFailure,
            "暗号化なしの送信 (allow_plaintext=1) はループバック"
            "アドレスのサーバーにだけ使えます: " +
                url_.host,
            FailureKind::kGeneral};
  }
  SignOnOptions options;
  options.host = url_.host;
  options.port = url_.port;
  options.ca_file = options_.ca_file;
  options.helo = connection->LocalAddressLiteral();
  options.tls = url_.scheme == "smtps" ? TlsMode::kImplicit
                : plain_ok             ? TlsMode::kIfOffered
                                       : TlsMode::kRequired;
  options.timeout_ms = timeout_ * 1000;
  options.data_timeout_ms = data_timeout_ * 1000;
  options.user = options_.user;
  options.secret = std::string_view(secret_.c_str());
  options.secret_is_token = !options_.oauth2_token_command.empty();
  auto client = std::make_unique<SmtpClient>(connection.get());
  SmtpError e = client->SignOn(options);
  if (e.failed()) return Describe(e);
  connection_ = std::move(connection);
  client_ = std::move(client);
  return {};
}

MailFailure SmtpTransport::Open() {
  try {
    Drop();
    opened_ = false;
    MailFailure f = CheckProfile();
    if (!f.failed()) f = ReadCredentials();
    if (!f.failed()) f = Connect();
    // A password the server refused (535) may be typed again.
    while (f.failed() && logon_.Renew(&f, &secret_)) f = Connect();
    if (!f.failed()) logon_.Accepted(secret_);
    if (f.failed()) {
      secret_.Wipe();
      return f;
    }
    opened_ = true;
    return {};
  } catch (const std::bad_alloc&) {
    Drop();
    secret_.Wipe();
    return {mail_control_error::kInsufficientMemory, "メモリが足りません。",
            FailureKind::kGeneral};
  }
}

std::string ExpiryText(long long expires) {
  const time_t t = static_cast<time_t>(expires);
  struct tm utc {};
  char text[32];
  if (gmtime_r(&t, &utc) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0) {
    return "?";
  }
  return text;
}

std::vector<std::string> SmtpTransport::Describe() const {
  std::vector<std::string> lines;
  if (!connection_ || !client_) return lines;
  const char* security = url_.scheme == "smtps" ? "TLS (smtps)"
                         : client_->tls()       ? "STARTTLS"
                                                : "暗号化なし";
  lines.push_back("サーバー: " + Printable(url_.host) + " ポート " +
                  Printable(url_.port) + " (" + security + ")");
  if (client_->tls()) {
    const TlsPeerInfo peer = connection_->PeerInfo();
    lines.push_back("TLS: " + Printable(peer.protocol) +
                    " (証明書とホスト名を確認しました)");
    lines.push_back("証明書のサブジェクト: " + Printable(peer.subject, 300));
    lines.push_back("証明書の発行者: " + Printable(peer.issuer, 300));
    lines.push_back("証明書の有効期限: " + ExpiryText(peer.expires));
  }
  std::string keywords;
  for (const std::string& k : client_->ehlo_keywords()) {
    keywords += (keywords.empty() ? "" : ", ") + Printable(k, 200);
  }
  lines.push_back("サーバーの拡張機能 (EHLO): " +
                  (keywords.empty() ? std::string("なし") : keywords));
  if (client_->auth_mechanism().empty()) {
    lines.push_back("認証: なし (user= が空のため)");
  } else {
    lines.push_back("認証: " + client_->auth_mechanism() + " (ユーザー " +
                    Printable(options_.user, 200) + ")");
  }
  return lines;
}

SendResult SmtpTransport::Send(const Envelope& envelope,
                               const std::string& message) {
  return SendText(envelope, MessageString(message));
}

// The message goes out as its pieces come, never made whole here: each
// transaction reads it again from the start.
SendResult SmtpTransport::SendText(const Envelope& envelope,
                                   const MessageText& message) {
  try {
    CloseLanes();
    Settle();
    return SendChecked(envelope, SmtpBody::Of(message));
  } catch (const std::bad_alloc&) {
    Abandon();  // the conversation may have stopped anywhere
    return WholeFailure(envelope,
                        {mail_control_error::kInsufficientMemory,
                         "メモリが足りません。", FailureKind::kGeneral});
  }
}

// Nothing of a message has been taken when a kept connection turns out
// closed before the first reply (and before its body went out whole), or
// the first reply is 421: the server ended the session before the
// envelope. Only then is the message sent again.
bool NothingTaken(const std::vector<SmtpTransaction>& done) {
  if (done.size() != 1) return false;
  const SmtpTransaction& t = done[0];
  if (t.mail_answered()) return t.replies[0].code == 421;
  return t.error.kind == SmtpError::Kind::kIo &&
         t.error.io.kind == IoError::Kind::kClosed &&
         (t.reached == SmtpState::kMail || t.reached == SmtpState::kBody);
}

std::vector<SmtpTransaction> SmtpTransport::Submit(
    const Envelope& envelope, const SmtpBody& message,
    const std::optional<Envelope>& next, MailFailure* failure) {
  // The next message's envelope, if known, rides with this one's end; an
  // envelope sent ahead for another message than this one leaves nothing
  // but closing the connection.
  const Envelope* hint = next ? &*next : nullptr;
  if (client_ && client_->has_prepared() &&
      !client_->PreparedFor(envelope.from, envelope.recipients, message,
                            max_recipients_)) {
    Drop();
  }
  // A kept connection with something to read (end of stream, a 421) has
  // been ended by the server while idle; replies to an envelope sent ahead
  // are expected there.
  bool fresh = false;
  if (!client_ || !client_->usable() ||
      (!client_->has_prepared() && connection_->HasPendingInput())) {
    *failure = Connect();
    if (failure->failed()) return {};
    fresh = true;
  }
  std::vector<SmtpTransaction> done = client_->SendMessage(
      envelope.from, envelope.recipients, message, max_recipients_, hint);
  if (!fresh && NothingTaken(done)) {
    *failure = Connect();
    if (failure->failed()) return {};
    done = client_->SendMessage(envelope.from, envelope.recipients, message,
                                max_recipients_, hint);
  }
  if (!client_->usable()) Drop();  // a late reply may still be on its way
  return done;
}

SendResult SmtpTransport::SendChecked(const Envelope& envelope,
                                      const SmtpBody& message) {
  // A look-ahead is good for the coming Send only.
  std::optional<Envelope> next = std::move(next_);
  next_.reset();
  SendResult result = CheckEnvelope(envelope);
  if (result.failure.failed()) return result;

  MailFailure connect_failure;
  std::vector<SmtpTransaction> done =
      Submit(envelope, message, next, &connect_failure);
  if (connect_failure.failed()) {
    return WholeFailure(envelope, std::move(connect_failure));
  }
  return SortOut(envelope, done);
}

// What can be told before a word goes to the server: a session that is not
// open, no recipient, or an address that could forge a command.
SendResult SmtpTransport::CheckEnvelope(const Envelope& envelope) const {
  if (!opened_) {
    return WholeFailure(
        envelope, {mail_control_error::kInvalidSession,
                   "SMTP の接続が開かれていません。", FailureKind::kGeneral});
  }
  if (envelope.recipients.empty()) {
    return WholeFailure(
        envelope, {mail_control_error::kNoRecipients, "宛先がありません。",
                   FailureKind::kRecipient});
  }
  if (!envelope.from.empty() && !IsSafeAddress(envelope.from)) {
    return WholeFailure(envelope,
                        {mail_control_error::kFailure,
                         "差出人のアドレスが正しくありません: " + envelope.from,
                         FailureKind::kGeneral});
  }
  SendResult result;
  bool any_bad = false;
  for (const std::string& to : envelope.recipients) {
    if (IsSafeAddress(to)) continue;
    result.failure = {mail_control_error::kInvalidRecipient,
                      "宛先のアドレスが正しくありません: " + to,
                      FailureKind::kRecipient};
    any_bad = true;
  }
  if (!any_bad) return result;
  // Nothing goes out when one address is unsafe: every other recipient
  // waits, the unsafe ones are refused.
  const std::int64_t now = NowSeconds();
  for (const std::string& to : envelope.recipients) {
    if (IsSafeAddress(to)) {
      result.recipients.push_back(
          {to, RecipientStatus::kWaiting, result.failure, {}, now});
    } else {
      result.recipients.push_back(
          {to,
           RecipientStatus::kRefused,
           {mail_control_error::kInvalidRecipient,
            "宛先のアドレスが正しくありません: " + to, FailureKind::kRecipient},
           {},
           now});
    }
  }
  return result;
}

MailFailure SmtpTransport::Close() {
  try {
    CloseLanes();
    Settle();
  } catch (const std::bad_alloc&) {
    Abandon();
  }
  MailFailure failure;
  // An idle connection has nothing to read; anything there (end of stream,
  // a 421, a TLS alert) means the server has already ended it.
  // An envelope sent ahead for a message that never came may have its DATA
  // open: closing the connection aborts it, where a QUIT would be text.
  if (opened_ && client_ && client_->usable() && !client_->has_prepared() &&
      !connection_->HasPendingInput()) {
    SmtpError e = client_->Quit();
    if (e.failed()) {
      failure = Describe(e);
      failure.kind = FailureKind::kGeneral;
    }
  }
  Drop();
  secret_.Wipe();
  opened_ = false;
  return failure;
}

}  // namespace smtp_transport

std::unique_ptr<Transport> MakeSmtpTransport(const SmtpOptions& options) {
  return std::make_unique<smtp_transport::SmtpTransport>(options);
}

}  // namespace tavrin
