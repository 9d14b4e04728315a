// The SMTP transport's reading of its transactions: each recipient's
// result (delivered with the reply of its own transaction, refused for
// good, or waiting with the reason) and the Japanese failure of a message
// that did not go to everyone.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/printable.h"
#include "submit/smtp/client.h"
#include "submit/smtp/describe.h"
#include "submit/transport/smtp_transport.h"
#include "submit/transport/transport.h"

namespace tavrin {
namespace smtp_transport {
namespace {

// A sender refused for good is the sender's problem, not the recipients':
// a 5xx to MAIL (but for the AUTH and size answers), or a 5xx to RCPT whose
// text says the sender was refused (Postfix gives its sender checks'
// answers to RCPT).
void NameARefusedSender(const std::string& from, const SmtpTransaction& t,
                        TransactionResult* r) {
  if (t.mail_answered()) {
    const SmtpReply& mail = t.replies[0];
    const int code = mail.code;
    if (code >= 500 && code != 530 && code != 535 && code != 538 &&
        code != 552) {
      r->failure = SenderRefused(from, mail.Quoted(), code);
      return;
    }
  }
  for (RecipientRefusal& refusal : r->refused) {
    if (refusal.failure.number < 500) continue;
    const std::string said = SenderRefusalLine(refusal.failure.description);
    if (said.empty()) continue;
    refusal.failure = SenderRefused(from, said, refusal.failure.number);
  }
}

}  // namespace

// The transactions' replies as one result: each recipient with the outcome
// of its own transaction (the reply that accepted it, or why not); a
// transaction that failed as a whole ends the send there, and the
// recipients not yet served take its failure.
SendResult SmtpTransport::SortOut(
    const Envelope& envelope, const std::vector<SmtpTransaction>& done) const {
  const std::int64_t now = NowSeconds();
  std::map<std::string, RecipientResult> settled;
  std::size_t delivered = 0;
  MailFailure stopped;
  for (const SmtpTransaction& t : done) {
    TransactionResult r = Map(t);
    NameARefusedSender(envelope.from, t, &r);
    for (const std::string& to : r.delivered) {
      if (settled.count(to)) continue;
      settled[to] = {to, RecipientStatus::kDelivered, {}, r.reply, now};
      ++delivered;
    }
    for (const RecipientRefusal& refusal : r.refused) {
      if (settled.count(refusal.address)) continue;
      settled[refusal.address] = {refusal.address,
                                  StatusFor(refusal.failure),
                                  refusal.failure,
                                  {},
                                  now};
    }
    if (r.failure.failed()) {
      stopped = std::move(r.failure);
      break;
    }
  }
  SendResult result;
  result.recipients.reserve(envelope.recipients.size());
  for (const std::string& to : envelope.recipients) {
    auto found = settled.find(to);
    if (found != settled.end()) {
      result.recipients.push_back(found->second);
    } else if (stopped.failed()) {
      result.recipients.push_back({to, StatusFor(stopped), stopped, {}, now});
    } else {
      // Deferred by a 452 with no later transaction to take it.
      result.recipients.push_back(
          {to,
           RecipientStatus::kWaiting,
           {452, "452 (宛先が多すぎます)", FailureKind::kTemporary},
           {},
           now});
    }
  }
  // A refused sender concerns the whole message, not its recipients.
  for (const RecipientResult& r : result.recipients) {
    if (r.failure.kind != FailureKind::kSender) continue;
    result.failure = r.failure;
    return result;
  }
  if (stopped.failed()) {
    if (delivered > 0) {
      // Some recipients already have it: say so.
      stopped.description +=
          " (" + std::to_string(delivered) + " 件の宛先には送信済みです)";
    }
    result.failure = std::move(stopped);
    return result;
  }
  std::vector<RecipientRefusal> missing;
  for (const RecipientResult& r : result.recipients) {
    if (!r.delivered()) missing.push_back({r.address, r.failure});
  }
  if (!missing.empty()) result.failure = RefusalSummary(missing);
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

}  // namespace smtp_transport
}  // namespace tavrin
