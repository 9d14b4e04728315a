// The transactions of one message. With PIPELINING every command of an
// envelope goes out in one write, and in DATA mode the next transaction's
// envelope rides with the end of the previous body, so a transaction costs
// one round trip; with CHUNKING the body goes with its envelope as one
// BDAT. A recipient has the message only when the end of its data, written
// after the whole body, is answered 2xx.
#include <algorithm>

#include "submit/smtp/client.h"

namespace tavrin {
namespace {

// The recipients RCPT took; none where MAIL was refused, whatever a broken
// server said to RCPT after that.
std::size_t Accepted(const SmtpTransaction& t) {
  if (!t.mail_answered() || t.replies[0].reply_class() != 2) return 0;
  std::size_t n = 0;
  for (std::size_t i = 1; i <= t.rcpt_answered(); ++i) {
    if (t.replies[i].reply_class() == 2) ++n;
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
// broke off, MAIL was refused, or recipients were taken and the message
// was not delivered to them.
bool FailedAsWhole(const SmtpTransaction& t, std::size_t accepted) {
  const bool mail_ok = t.mail_answered() && t.replies[0].reply_class() == 2;
  return t.error.failed() || !mail_ok || (accepted > 0 && !t.delivered());
}

std::string BdatCommand(const SmtpBody& body) {
  return "BDAT " + std::to_string(body.octets) + " LAST\r\n";
}

}  // namespace

std::vector<std::string> CarriedOver(const SmtpTransaction& t) {
  const std::size_t accepted = t.error.failed() ? 0 : Accepted(t);
  if (FailedAsWhole(t, accepted)) return {};
  std::vector<std::string> later;
  PutBackDeferred(t, accepted, &later);
  return later;
}

SmtpError SmtpClient::SendPiece(std::string_view text) {
  Inbound in{&incoming_, kMaxBuffered - reader_.buffered()};
  IoError io = stream_->Write(text, timeout_ms_, &in);
  return TakeIncoming(io, SmtpState::kBody);
}

SmtpError SmtpClient::WriteBody(const SmtpBody& body, SmtpBodyWriter::Mode mode,
                                std::string_view prefix,
                                std::string_view after) {
  const bool counted = mode == SmtpBodyWriter::Mode::kCrLf;
  SmtpError e;
  bool changed = false;
  SmtpBodyWriter writer(mode, [&](std::string_view piece) {
    // Past the octets BDAT announced, the server would read commands.
    if (counted && writer.body_octets() > body.octets) changed = true;
    if (!changed) e = SendPiece(piece);
    return !changed && !e.failed();
  });
  writer.Prefix(prefix);
  bool stopped = false;  // by the writer, not by the text
  const int unread = body.text->WriteTo([&](std::string_view piece) {
    stopped = !writer.Add(piece);
    return stopped ? 1 : 0;
  });
  std::string rest;
  const bool whole = writer.Finish(&rest);
  if (e.failed()) return e;
  if (whole && counted && writer.body_octets() != body.octets) changed = true;
  if (changed || (unread != 0 && !stopped)) {
    // The message gave other octets than it was counted with, or could not
    // be read to its end: the end of its data must not go out.
    return Broken({SmtpError::Kind::kIo,
                   {IoError::Kind::kSystem,
                    changed ? "the message changed while it was being sent"
                            : "the message could not be read to its end"},
                   {}},
                  SmtpState::kBody);
  }
  const std::size_t end_of_body = rest.size();
  rest.append(after);
  return Send(rest, end_of_body);
}

SmtpError SmtpClient::WriteEnvelope(const MessageRun& run, SmtpTransaction* t) {
  std::string out = EnvelopeCommands(run.from, t->recipients,
                                     run.body.eight_bit, run.body.octets);
  if (!caps_.chunking) {
    awaiting_.push_back(SmtpState::kData);
    return Send(out + "DATA\r\n");
  }
  out += BdatCommand(run.body);
  awaiting_.push_back(SmtpState::kEndOfData);
  t->reached = SmtpState::kBody;
  SmtpError e = WriteBody(run.body, SmtpBodyWriter::Mode::kCrLf, out, {});
  if (!e.failed() || e.state == SmtpState::kEndOfData) {
    t->reached = SmtpState::kEndOfData;
  }
  return e;
}

SmtpError SmtpClient::ReadEnvelope(SmtpTransaction* t) {
  SmtpReply reply;
  if (!awaiting_.empty() && awaiting_.front() == SmtpState::kRset) {
    SmtpError e = Take(&reply);  // whatever RSET says, MAIL decides
    if (e.failed()) return e;
  }
  // MAIL, each RCPT, and DATA; BDAT's reply is the answer to the body.
  const std::size_t count = t->recipients.size() + (caps_.chunking ? 1 : 2);
  while (t->replies.size() < count) {
    SmtpError e = Take(&reply);
    if (e.failed()) return e;
    t->replies.push_back(reply);
  }
  if (caps_.chunking) return ReadFinal(t);
  // A reply after DATA's would be taken for the body's, and a DATA refused
  // with a 354 behind it would leave the server reading the next commands
  // as message text. What came with the replies is looked at; a read here
  // would cost every message a system call, and a reply that comes later
  // is caught as out of turn or before the body.
  if (awaiting_.empty() && reader_.buffered() > 0) {
    return Broken({SmtpError::Kind::kUnsolicited, {}, {}, SmtpState::kData},
                  SmtpState::kData);
  }
  return {};
}

SmtpError SmtpClient::StepEnvelope(const MessageRun& run, SmtpTransaction* t) {
  SmtpReply reply;
  SmtpError e;
  if (state_ != SmtpState::kReady) {
    e = Command("RSET\r\n", SmtpState::kRset, &reply);
    if (e.failed()) return e;
  }
  state_ = SmtpState::kMail;
  e = Command(MailCommand(run.from, run.body.eight_bit, run.body.octets),
              SmtpState::kMail, &reply);
  if (e.failed()) return e;
  t->replies.push_back(reply);
  if (reply.refusal()) return {};
  for (const std::string& to : t->recipients) {
    e = Command("RCPT TO:<" + to + ">\r\n", SmtpState::kRcpt, &reply);
    if (e.failed()) return e;
    t->replies.push_back(reply);
  }
  if (Accepted(*t) == 0) return {};
  if (!caps_.chunking) {
    e = Command("DATA\r\n", SmtpState::kData, &reply);
    if (!e.failed()) t->replies.push_back(reply);
    return e;
  }
  awaiting_.push_back(SmtpState::kEndOfData);
  t->reached = SmtpState::kBody;
  e = WriteBody(run.body, SmtpBodyWriter::Mode::kCrLf, BdatCommand(run.body),
                {});
  if (!e.failed() || e.state == SmtpState::kEndOfData) {
    t->reached = SmtpState::kEndOfData;
  }
  return e.failed() ? e : ReadFinal(t);
}

SmtpError SmtpClient::ReadFinal(SmtpTransaction* t) {
  SmtpReply reply;
  SmtpError e = Take(&reply);
  if (e.failed()) return e;
  t->final = reply;
  t->reached = SmtpState::kReady;
  // A BDAT refused leaves the transaction to be reset; the end of a DATA
  // ended it, whatever its reply.
  // With later messages in flight their transaction is open.
  if (caps_.chunking && reply.reply_class() == 2 && awaiting_.empty()) {
    state_ = SmtpState::kReady;
  }
  // A reply more than was asked for: the message has its answer, but no
  // later one on this connection could be matched to its command.
  if (awaiting_.empty()) static_cast<void>(CheckQuiet(SmtpState::kEndOfData));
  return {};
}

// The end of the body and the next envelope go out in one write, so the
// server cannot answer the one before it has the other.
SmtpError SmtpClient::SendData(SmtpTransaction* t, const SmtpBody* body,
                               const std::string& next_envelope) {
  t->reached = SmtpState::kBody;
  SmtpError e;
  if (body == nullptr) {
    e = Send(".\r\n", 3);
  } else {
    e = WriteBody(*body, SmtpBodyWriter::Mode::kDotStuffed, {}, next_envelope);
  }
  if (!e.failed() || e.state == SmtpState::kEndOfData) {
    t->reached = SmtpState::kEndOfData;
  }
  return e.failed() ? e : ReadFinal(t);
}

bool SmtpClient::PreparedFor(const std::string& from,
                             const std::vector<std::string>& recipients,
                             const SmtpBody& body, std::size_t max) const {
  if (!has_prepared() || ahead_.from != from) return false;
  if (ahead_eight_bit_ != (caps_.eight_bit_mime && body.eight_bit)) {
    return false;
  }
  std::size_t n = std::min(recipients.size(), std::max<std::size_t>(max, 1));
  return std::equal(recipients.begin(), recipients.begin() + n,
                    ahead_.recipients.begin(), ahead_.recipients.end());
}

std::string SmtpClient::PrepareAhead(const Envelope* next_message,
                                     bool eight_bit,
                                     std::size_t max_per_transaction) {
  if (!caps_.pipelining || next_message == nullptr ||
      next_message->recipients.empty() ||
      next_message->recipients.size() > max_per_transaction) {
    return {};
  }
  // The next message's size is not known yet: its MAIL goes without SIZE=.
  std::string envelope =
      EnvelopeCommands(next_message->from, next_message->recipients, eight_bit,
                       0) +
      "DATA\r\n";
  awaiting_.push_back(SmtpState::kData);
  ahead_ = *next_message;
  ahead_eight_bit_ = caps_.eight_bit_mime && eight_bit;
  return envelope;
}

SmtpError SmtpClient::RunEnvelope(const MessageRun& run, SmtpTransaction* t,
                                  bool written) {
  if (state_ == SmtpState::kClosed) {
    return {SmtpError::Kind::kIo,
            {IoError::Kind::kClosed, "session ended"},
            {},
            SmtpState::kMail};
  }
  if (!caps_.pipelining) return StepEnvelope(run, t);
  SmtpError e;
  if (!written) e = WriteEnvelope(run, t);
  if (!e.failed()) e = ReadEnvelope(t);
  return e;
}

std::string SmtpClient::EnvelopeAhead(
    const MessageRun& run, const std::vector<std::string>& next_recipients) {
  if (caps_.pipelining && !next_recipients.empty()) {
    std::string envelope =
        EnvelopeCommands(run.from, next_recipients, run.body.eight_bit,
                         run.body.octets) +
        "DATA\r\n";
    awaiting_.push_back(SmtpState::kData);
    return envelope;
  }
  return PrepareAhead(run.next_message, run.body.eight_bit,
                      run.max_per_transaction);
}

SmtpError SmtpClient::FinishTransaction(
    const MessageRun& run, SmtpTransaction* t, std::size_t accepted,
    const std::vector<std::string>& next_recipients) {
  const bool go_ahead = !caps_.chunking &&
                        t->replies.size() == t->recipients.size() + 2 &&
                        t->replies.back().reply_class() == 3;
  // DATA refused or never reached, or BDAT, which has had its answer. (A
  // reply already here after the 354 was found by the envelope's read: it
  // would have been taken for the body's.)
  if (!go_ahead) return {};
  awaiting_.push_back(SmtpState::kEndOfData);
  // The end of the data ends the transaction, whatever its reply.
  state_ = SmtpState::kReady;
  if (accepted == 0) {
    // DATA taken with no recipient: an empty message to nobody ends it.
    return SendData(t, nullptr, {});
  }
  return SendData(t, &run.body, EnvelopeAhead(run, next_recipients));
}

std::vector<SmtpTransaction> SmtpClient::SendMessage(
    const std::string& from, const std::vector<std::string>& recipients,
    std::string_view body, std::size_t max_per_transaction,
    const Envelope* next_message) {
  const MessageString text(body);
  return SendMessage(from, recipients, SmtpBody::Of(text), max_per_transaction,
                     next_message);
}

std::vector<SmtpTransaction> SmtpClient::SendMessage(
    const std::string& from, const std::vector<std::string>& recipients,
    const SmtpBody& body, std::size_t max_per_transaction,
    const Envelope* next_message) {
  std::vector<SmtpTransaction> done;
  SmtpTransaction t;
  std::vector<std::string> pending = recipients;
  t.recipients = NextBatch(&pending, max_per_transaction);
  const std::uint64_t octets = body.octets;
  if (caps_.size_limit > 0 && octets > caps_.size_limit) {
    // Not a byte of it goes: the server would only refuse it at the end. An
    // envelope sent ahead for it may have its DATA open.
    t.error = {SmtpError::Kind::kTooBig, {}, {}, SmtpState::kMail};
    t.error.size = octets;
    t.error.limit = caps_.size_limit;
    if (has_prepared()) static_cast<void>(Broken({}, state_));
    done.push_back(std::move(t));
    return done;
  }
  const MessageRun run{from, body, max_per_transaction, next_message};
  // The caller checked PreparedFor: the envelope is already on its way.
  bool written = has_prepared();
  while (!t.recipients.empty()) {
    SmtpError e = RunEnvelope(run, &t, written);
    const std::size_t accepted = e.failed() ? 0 : Accepted(t);
    PutBackDeferred(t, accepted, &pending);
    // Taken before the body: with PIPELINING its envelope goes out with it.
    SmtpTransaction next;
    next.recipients = NextBatch(&pending, max_per_transaction);
    if (!e.failed()) e = FinishTransaction(run, &t, accepted, next.recipients);
    t.error = e;
    written = !next.recipients.empty() && has_prepared();
    const bool whole_failure = FailedAsWhole(t, accepted);
    done.push_back(std::move(t));
    if (whole_failure) {
      // A next envelope already sent may have its DATA open: only closing
      // the connection can make sure no part of it is delivered.
      if (has_prepared()) static_cast<void>(Broken({}, state_));
      break;
    }
    t = std::move(next);
  }
  return done;
}

}  // namespace tavrin
