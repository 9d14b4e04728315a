// The transactions of one message. Replies are matched to commands by
// order, which RFC 2920 guarantees for a pipelined batch as well.
#include <algorithm>

#include "submit/smtp/client.h"

namespace tavrin {
namespace {

// Bodies up to this size go out in the same write as their BDAT command.
constexpr std::size_t kJoinedBody = 64 * 1024;

std::size_t Accepted(const SmtpTransaction& t) {
  std::size_t n = 0;
  for (std::size_t i = 1; i <= t.rcpt_answered(); ++i) {
    if (t.replies[i].code / 100 == 2) ++n;
  }
  return n;
}

std::vector<std::string> Deferred(const SmtpTransaction& t) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i <= t.rcpt_answered(); ++i) {
    if (t.replies[i].code == 452) out.push_back(t.recipients[i - 1]);
  }
  return out;
}

// A recipient put off with 452 goes in front of pending, for the next
// transaction, unless t made no progress at all.
void PutBackDeferred(const SmtpTransaction& t, std::size_t accepted,
                     std::vector<std::string>* pending) {
  if (accepted == 0) return;
  std::vector<std::string> later = Deferred(t);
  pending->insert(pending->begin(), later.begin(), later.end());
}

// Whether t failed as a whole, so that no later transaction is tried: it
// broke off, MAIL was refused, or recipients were taken and the body was
// not.
bool FailedAsWhole(const SmtpTransaction& t, std::size_t accepted) {
  const bool mail_ok = t.mail_answered() && t.replies[0].positive();
  return t.error.failed() || !mail_ok ||
         (accepted > 0 && !(t.final_answered && t.final.positive()));
}

}  // namespace

SmtpError SmtpClient::WriteEnvelope(const std::string& from, SmtpTransaction* t,
                                    std::string_view data, bool* reset) {
  *reset = need_reset_;
  std::string out = Envelope(from, t->recipients, data);
  need_reset_ = false;
  if (!caps_.chunking) return Send(out + "DATA\r\n");
  out += "BDAT " + std::to_string(data.size()) + " LAST\r\n";
  bool joined = data.size() <= kJoinedBody;
  if (joined) out.append(data);
  SmtpError e = Send(out);
  if (!e.failed() && !joined) e = Send(data);
  t->body_sent = !e.failed();
  return e;
}

SmtpError SmtpClient::ReadEnvelope(bool reset, SmtpTransaction* t) {
  SmtpReply reply;
  if (reset) {
    SmtpError e = ReadReply(&reply);  // whatever RSET says, MAIL decides
    if (e.failed()) return e;
  }
  const std::size_t count = t->recipients.size() + 2;
  while (t->replies.size() < count) {
    SmtpError e = ReadReply(&reply);
    if (e.failed()) return e;
    t->replies.push_back(reply);
  }
  if (caps_.chunking) {
    t->final = t->replies.back();
    t->final_answered = true;
  }
  return {};
}

SmtpError SmtpClient::StepEnvelope(const std::string& from, SmtpTransaction* t,
                                   std::string_view data) {
  SmtpReply reply;
  SmtpError e;
  if (need_reset_) {
    e = Command("RSET\r\n", &reply);
    if (e.failed()) return e;
    need_reset_ = false;
  }
  e = Command(Envelope(from, {}, data), &reply);
  if (e.failed()) return e;
  t->replies.push_back(reply);
  if (!reply.positive()) return {};
  for (const std::string& to : t->recipients) {
    e = Command("RCPT TO:<" + to + ">\r\n", &reply);
    if (e.failed()) return e;
    t->replies.push_back(reply);
  }
  if (Accepted(*t) == 0) return {};
  if (!caps_.chunking) {
    e = Command("DATA\r\n", &reply);
    if (!e.failed()) t->replies.push_back(reply);
    return e;
  }
  e = Send("BDAT " + std::to_string(data.size()) + " LAST\r\n");
  if (!e.failed()) e = Send(data);
  if (e.failed()) return e;
  t->body_sent = true;
  e = ReadFinal(t);
  if (!e.failed()) t->replies.push_back(t->final);
  return e;
}

SmtpError SmtpClient::ReadFinal(SmtpTransaction* t) {
  SmtpError e = ReadReply(&t->final);
  t->final_answered = !e.failed();
  return e;
}

// The end of the body and the next envelope go out in one write, so the
// server cannot answer the one before it has the other.
SmtpError SmtpClient::SendData(SmtpTransaction* t, std::string_view data,
                               const std::string& next_envelope) {
  if (next_envelope.empty()) {
    SmtpError e = Send(data);
    if (e.failed()) return e;
    t->body_sent = true;
    return ReadFinal(t);
  }
  std::size_t tail = std::min(data.size(), kJoinedBody);
  SmtpError e = Send(data.substr(0, data.size() - tail));
  if (e.failed()) return e;
  std::string last(data.substr(data.size() - tail));
  last += next_envelope;
  e = Send(last);
  // Once the last part is on its way, its final "." may have arrived.
  t->body_sent = true;
  if (e.failed()) return e;
  return ReadFinal(t);
}

bool SmtpClient::PreparedFor(const std::string& from,
                             const std::vector<std::string>& recipients,
                             std::string_view body, std::size_t max) const {
  if (!prepared_ || prepared_from_ != from) return false;
  if (prepared_eight_bit_ != (caps_.eight_bit_mime && HasEightBit(body))) {
    return false;
  }
  std::size_t n = std::min(recipients.size(), std::max<std::size_t>(max, 1));
  return std::equal(recipients.begin(), recipients.begin() + n,
                    prepared_->recipients.begin(), prepared_->recipients.end());
}

std::string SmtpClient::PrepareAhead(const SmtpEnvelope* next_message,
                                     std::string_view data,
                                     std::size_t max_per_transaction) {
  if (!caps_.pipelining || next_message == nullptr ||
      next_message->recipients.empty() ||
      next_message->recipients.size() > max_per_transaction) {
    return {};
  }
  std::string envelope =
      Envelope(next_message->from, next_message->recipients, data) + "DATA\r\n";
  prepared_.emplace();
  prepared_->recipients = next_message->recipients;
  prepared_from_ = next_message->from;
  prepared_eight_bit_ = caps_.eight_bit_mime && HasEightBit(data);
  return envelope;
}

// What the transactions of one SendMessage share.
struct SmtpClient::MessageRun {
  const std::string& from;
  std::string_view data;  // the body as it goes: stuffed for DATA, else CR LF
  std::size_t max_per_transaction;
  const SmtpEnvelope* next_message;  // the caller's next message, or null
};

SmtpError SmtpClient::RunEnvelope(const MessageRun& run, SmtpTransaction* t,
                                  bool written) {
  if (!caps_.pipelining) return StepEnvelope(run.from, t, run.data);
  // Whether WriteEnvelope put RSET first. An envelope written ahead went
  // right after the end of a body, which needs none.
  bool reset = false;
  SmtpError e;
  if (!written) e = WriteEnvelope(run.from, t, run.data, &reset);
  if (!e.failed()) e = ReadEnvelope(reset, t);
  return e;
}

std::string SmtpClient::EnvelopeAhead(
    const MessageRun& run, const std::vector<std::string>& next_recipients,
    bool* written) {
  if (caps_.pipelining && !next_recipients.empty()) {
    *written = true;
    return Envelope(run.from, next_recipients, run.data) + "DATA\r\n";
  }
  return PrepareAhead(run.next_message, run.data, run.max_per_transaction);
}

SmtpError SmtpClient::FinishTransaction(
    const MessageRun& run, SmtpTransaction* t, std::size_t accepted,
    const std::vector<std::string>& next_recipients, bool* written) {
  SmtpError e;
  const bool data_mode = !caps_.chunking;
  const bool go_ahead = data_mode &&
                        t->replies.size() == t->recipients.size() + 2 &&
                        t->replies.back().code == 354;
  if (go_ahead && accepted == 0) {
    // DATA taken with no recipient: an empty message to nobody ends it.
    e = Send(".\r\n");
    if (!e.failed()) e = ReadFinal(t);
  } else if (go_ahead) {
    e = SendData(t, run.data, EnvelopeAhead(run, next_recipients, written));
  } else if (data_mode || !t->final_answered) {
    need_reset_ = true;  // DATA refused or never reached
  }
  if (!e.failed() && t->final_answered && !t->final.positive()) {
    need_reset_ = need_reset_ || !data_mode;
  }
  return e;
}

std::vector<SmtpTransaction> SmtpClient::SendMessage(
    const std::string& from, const std::vector<std::string>& recipients,
    std::string_view body, std::size_t max_per_transaction,
    const SmtpEnvelope* next_message) {
  std::vector<SmtpTransaction> done;
  const std::string data = caps_.chunking ? WithCrLf(body) : DotStuffed(body);
  const MessageRun run{from, data, max_per_transaction, next_message};
  std::vector<std::string> pending = recipients;
  SmtpTransaction t;
  t.recipients = NextBatch(&pending, max_per_transaction);
  bool written = false;  // t's envelope went out with the previous body
  if (prepared_) {
    // The caller checked PreparedFor: the envelope is already on its way.
    written = true;
    prepared_.reset();
  }
  while (!t.recipients.empty()) {
    SmtpError e = RunEnvelope(run, &t, written);
    written = false;
    const std::size_t accepted = e.failed() ? 0 : Accepted(t);
    PutBackDeferred(t, accepted, &pending);
    // Taken before the body: with PIPELINING its envelope goes out with it.
    SmtpTransaction next;
    next.recipients = NextBatch(&pending, max_per_transaction);
    if (!e.failed()) {
      e = FinishTransaction(run, &t, accepted, next.recipients, &written);
    }
    t.error = e;
    const bool whole_failure = FailedAsWhole(t, accepted);
    done.push_back(std::move(t));
    if (whole_failure) {
      // A next envelope already sent may have its DATA open: only closing
      // the connection can make sure no part of it is delivered.
      if (written || prepared_) usable_ = false;
      prepared_.reset();
      break;
    }
    t = std::move(next);
  }
  return done;
}

}  // namespace tavrin
