// SMTP submission through our own client (submit/smtp/client.h):
// one connection per run, TLS always verified, per-recipient results read
// from the server's replies.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

SendResult SmtpTransport::Send(const Envelope& envelope,
                               const std::string& message) {
  try {
    Settle();
    return SendChecked(envelope, message);
  } catch (const std::bad_alloc&) {
    Abandon();  // the conversation may have stopped anywhere
    return {{mail_control_error::kInsufficientMemory, "メモリが足りません。",
             FailureKind::kGeneral},
            {}};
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
    const Envelope& envelope, const std::string& message,
    const std::optional<Envelope>& next, MailFailure* failure) {
  // The next message's envelope, if known, rides with this one's end; an
  // envelope sent ahead for another message than this one leaves nothing
  // but closing the connection.
  SmtpEnvelope ahead;
  if (next) ahead = {next->from, next->recipients};
  const SmtpEnvelope* hint = next ? &ahead : nullptr;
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
                                      const std::string& message) {
  // A look-ahead is good for the coming Send only.
  std::optional<Envelope> next = std::move(next_);
  next_.reset();
  SendResult result = CheckEnvelope(envelope);
  if (result.failure.failed()) return result;

  MailFailure connect_failure;
  std::vector<SmtpTransaction> done =
      Submit(envelope, message, next, &connect_failure);
  if (connect_failure.failed()) {
    result.failure = connect_failure;
    return result;
  }
  return SortOut(envelope, done);
}

// What can be told before a word goes to the server: a session that is not
// open, no recipient, or an address that could forge a command.
SendResult SmtpTransport::CheckEnvelope(const Envelope& envelope) const {
  SendResult result;
  if (!opened_) {
    result.failure = {mail_control_error::kInvalidSession,
                      "SMTP の接続が開かれていません。", FailureKind::kGeneral};
    return result;
  }
  if (envelope.recipients.empty()) {
    result.failure = {mail_control_error::kNoRecipients, "宛先がありません。",
                      FailureKind::kRecipient};
    return result;
  }
  if (!envelope.from.empty() && !IsSafeAddress(envelope.from)) {
    result.failure = {mail_control_error::kFailure,
                      "差出人のアドレスが正しくありません: " + envelope.from,
                      FailureKind::kGeneral};
    return result;
  }
  for (const std::string& to : envelope.recipients) {
    if (IsSafeAddress(to)) continue;
    MailFailure bad = {mail_control_error::kInvalidRecipient,
                       "宛先のアドレスが正しくありません: " + to,
                       FailureKind::kRecipient};
    result.refused.push_back({to, bad});
    result.failure = bad;
  }
  return result;
}

// The transactions' replies as one result: who got the message, who was
// refused and why; a transaction that failed as a whole ends the send there.
SendResult SmtpTransport::SortOut(
    const Envelope& envelope, const std::vector<SmtpTransaction>& done) const {
  SendResult result;
  std::set<std::string> settled;  // delivered or refused
  std::size_t delivered = 0;
  for (const SmtpTransaction& t : done) {
    TransactionResult r = Map(t);
    for (const auto& refusal : r.refused) {
      result.refused.push_back(refusal);
      settled.insert(refusal.address);
    }
    settled.insert(r.delivered.begin(), r.delivered.end());
    if (!r.reply.empty()) result.reply = r.reply;
    delivered += r.delivered.size();
    if (!r.failure.failed()) continue;
    if (delivered > 0 || !result.refused.empty()) {
      // Some recipients already have it, or were refused on their own: say
      // who else does not, so that no recipient left unlisted is taken for
      // delivered.
      if (delivered > 0) {
        r.failure.description +=
            " (" + std::to_string(delivered) + " 件の宛先には送信済みです)";
      }
      for (const std::string& to : envelope.recipients) {
        if (settled.insert(to).second)
          result.refused.push_back({to, r.failure});
      }
    }
    result.failure = r.failure;
    return result;
  }
  if (!result.refused.empty()) result.failure = RefusalSummary(result.refused);
  return result;
}

// One failure naming every refused recipient, with the number and kind of
// the first refusal for the recipient itself (else the first one).
MailFailure SmtpTransport::RefusalSummary(
    const std::vector<RecipientRefusal>& refused) const {
  const RecipientRefusal* first = &refused.front();
  for (const auto& r : refused) {
    if (r.failure.kind == FailureKind::kRecipient) {
      first = &r;
      break;
    }
  }
  std::string text = Server() + "が次の宛先を受け付けませんでした:";
  for (const auto& r : refused) {
    text += " " + r.address + " (" + r.failure.description + ")";
  }
  return {first->failure.number, text, first->failure.kind};
}

// Reads one transaction's replies: MAIL, one RCPT per recipient in order,
// DATA (or BDAT), then the answer to the end of the data. The accepted
// recipients are delivered only when that answer is a 2xx that came after
// the whole body went out; anything else leaves them without the message.
TransactionResult SmtpTransport::Map(const SmtpTransaction& t) const {
  TransactionResult result;
  if (!t.mail_answered() || t.replies[0].refusal()) {
    result.failure =
        t.mail_answered() ? Refused(t.replies[0]) : Describe(t.error);
    return result;
  }
  const std::size_t n = t.recipients.size();
  std::vector<std::string> accepted, deferred;
  for (std::size_t i = 0; i < t.rcpt_answered(); ++i) {
    const SmtpReply& r = t.replies[i + 1];
    if (r.reply_class() == 2) {
      accepted.push_back(t.recipients[i]);
    } else if (r.code == 452) {
      deferred.push_back(t.recipients[i]);
    } else {
      FailureKind kind =
          r.code >= 500 ? FailureKind::kRecipient : FailureKind::kTemporary;
      result.refused.push_back({t.recipients[i], {r.code, r.Quoted(), kind}});
    }
  }
  if (t.rcpt_answered() == n && accepted.empty()) {
    // Nothing to deliver; a 452 that made no progress is a refusal too.
    for (const auto& to : deferred) {
      result.refused.push_back(
          {to, {452, "452 (宛先が多すぎます)", FailureKind::kTemporary}});
    }
    // A session that broke after the refusals ends the message there: the
    // recipients of later transactions were never tried.
    if (t.error.failed()) result.failure = Describe(t.error);
    return result;
  }
  if (t.delivered()) {
    result.delivered = accepted;
    result.reply = t.final.Quoted();
    return result;
  }
  result.failure = Undelivered(t);
  return result;
}

// Why the accepted recipients of t did not get the message, or may not
// have: every case but a refusal is temporary, so the message is kept and
// sent again.
MailFailure SmtpTransport::Undelivered(const SmtpTransaction& t) const {
  const std::size_t n = t.recipients.size();
  if (t.reached == SmtpState::kReady) return Refused(t.final);
  if (t.reached == SmtpState::kEndOfData) {
    // The whole message went out and its answer never came, or came out of
    // turn: the server may have it. Every mail system sends it again then.
    std::string why =
        t.error.kind == SmtpError::Kind::kOutOfTurn
            ? Describe(t.error).description
            : Server() + "からメッセージ受信の応答がありませんでした。";
    return {mail_control_error::kNetworkFailure,
            why +
                "届いたかどうかは不明です (サーバーが受け取っている可能性が"
                "あります)。送り直すと、同じメールが二通届くことがあります。",
            FailureKind::kTemporary};
  }
  const bool data_refused =
      t.replies.size() > n + 1 && t.replies[n + 1].refusal();
  if (data_refused) return Refused(t.replies[n + 1]);
  if (t.error.failed()) return Describe(t.error);
  // Not reached by the client's own steps; never a delivery.
  return Describe({SmtpError::Kind::kMalformed, {}, {}, t.reached});
}

MailFailure SmtpTransport::Close() {
  try {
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
