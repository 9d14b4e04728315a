// Messages in flight through the SMTP transport: where the server offers
// PIPELINING and CHUNKING, SendQueued writes each message's transaction
// without waiting and keeps it (envelope, text, callback) until its replies
// are taken, oldest first, within the window; each result is handed over
// as its replies arrive.
#include <new>
#include <string>
#include <vector>

#include "common/message_text.h"
#include "submit/transport/smtp_transport.h"

namespace tavrin {
namespace smtp_transport {

bool SmtpTransport::ReadyToFly(const Envelope& envelope,
                               const std::string& message,
                               MailFailure* failure) {
  if (window_ < 2 || envelope.recipients.size() > max_recipients_ ||
      message.size() > kQueuedMessageLimit) {
    return false;
  }
  if (flights_.empty()) {
    if (client_ && client_->has_prepared()) return false;
    if (!client_ || !client_->usable() || connection_->HasPendingInput()) {
      *failure = Connect();
      if (failure->failed()) return false;
    }
  }
  return client_ && client_->can_launch();
}

void SmtpTransport::SendQueued(const Envelope& envelope,
                               const std::string& message, SendDone done) {
  Queue(envelope, message, false, std::move(done));
}

void SmtpTransport::SendQueuedText(const Envelope& envelope,
                                   const MessageText& message, SendDone done) {
  std::string text;
  try {
    text = message.ToString();
  } catch (const std::bad_alloc&) {
    return done(WholeFailure(envelope, kOutOfMemory));
  }
  Queue(envelope, std::move(text), message.CrLfSevenBit(), std::move(done));
}

// A message's text as the client sends it, with its maker's word.
class FlightText final : public MessageText {
 public:
  FlightText(std::string_view text, bool vouched)
      : text_(text), vouched_(vouched) {}
  int WriteTo(const PieceWriter& write) const override {
    return text_.empty() ? 0 : write(text_);
  }
  std::size_t Size() const override { return text_.size(); }
  bool CrLfSevenBit() const override { return vouched_; }

 private:
  std::string_view text_;
  bool vouched_;
};

void SmtpTransport::Queue(const Envelope& envelope, std::string message,
                          bool vouched, SendDone done) {
  bool handed = false;
  try {
    QueueChecked(envelope, std::move(message), vouched, done, &handed);
  } catch (const std::bad_alloc&) {
    // done is owed a call unless this message went in flight (Abandon
    // tells it then) or done itself ran out of memory.
    Abandon();
    if (!handed) done(WholeFailure(envelope, kOutOfMemory));
  }
}

void SmtpTransport::QueueChecked(const Envelope& envelope, std::string message,
                                 bool vouched, SendDone done, bool* handed) {
  SendResult result = CheckEnvelope(envelope);
  if (result.failure.failed()) {
    next_.reset();
    *handed = true;
    return done(std::move(result));
  }
  if (UseLanes()) {
    next_.reset();  // each lane looks ahead for itself
    *handed = true;
    return lanes_->Add(envelope, message, std::move(done));
  }
  MailFailure failure;
  if (!ReadyToFly(envelope, message, &failure)) {
    Settle();
    if (!failure.failed()) {
      const FlightText text(message, vouched);
      result = SendChecked(envelope, SmtpBody::Of(text));
    }
    if (failure.failed()) result = WholeFailure(envelope, failure);
    *handed = true;
    return done(std::move(result));
  }
  next_.reset();  // the message after this one simply follows it
  Flight f{envelope, std::move(message), vouched, std::move(done), {}};
  f.t.recipients = envelope.recipients;
  const FlightText text(f.message, f.vouched);
  SmtpError e = client_->Launch(envelope.from, SmtpBody::Of(text), &f.t);
  if (e.kind == SmtpError::Kind::kTooBig) {
    result = SortOut(envelope, {f.t});
    *handed = true;
    return f.done(std::move(result));
  }
  flight_bytes_ += f.message.size();
  flights_.push_back(std::move(f));
  *handed = true;
  // A write that failed ended the session: each message in flight is told.
  if (e.failed()) return Settle();
  while (flights_.size() > window_ ||
         (flight_bytes_ > kWindowBytes && flights_.size() > 1)) {
    LandOldest();
  }
}

// The conversation may have stopped anywhere: no message in flight has an
// answer, and each is told so (for now: it may have been delivered).
void SmtpTransport::Abandon() {
  std::deque<Flight> lost = std::move(flights_);
  Drop();
  for (Flight& f : lost) f.done(WholeFailure(f.envelope, kOutOfMemory));
}

void SmtpTransport::LandOldest() {
  Flight f = std::move(flights_.front());
  flights_.pop_front();
  flight_bytes_ -= f.message.size();
  try {
    Land(&f);
  } catch (const std::bad_alloc&) {
    f.done(WholeFailure(f.envelope, kOutOfMemory));
    throw;
  }
}

void SmtpTransport::Land(Flight* flight) {
  Flight& f = *flight;
  static_cast<void>(client_->Land(&f.t));
  std::vector<SmtpTransaction> done{f.t};
  std::vector<std::string> later = CarriedOver(f.t);
  if (!later.empty()) {
    std::vector<SmtpTransaction> more = CarryOver(f, later);
    done.insert(done.end(), more.begin(), more.end());
  }
  f.done(SortOut(f.envelope, done));
}

std::vector<SmtpTransaction> SmtpTransport::CarryOver(
    const Flight& f, const std::vector<std::string>& later) {
  // The recipients put off go in a transaction of their own, after the
  // messages already in flight have their answers.
  while (!flights_.empty()) LandOldest();
  if (client_ && client_->quit_launched()) {
    // The session is ending with a QUIT sent ahead: a new one takes them.
    client_->LandQuit();
    static_cast<void>(Connect());
  }
  if (client_ && client_->usable()) {
    const FlightText text(f.message, f.vouched);
    return client_->SendMessage(f.envelope.from, later, SmtpBody::Of(text),
                                max_recipients_);
  }
  SmtpTransaction rest;
  rest.recipients = later;
  rest.error = {SmtpError::Kind::kIo,
                {IoError::Kind::kClosed, "session ended"},
                {},
                SmtpState::kMail};
  return {std::move(rest)};
}

void SmtpTransport::Settle() {
  if (lanes_) lanes_->Settle();
  while (!flights_.empty()) LandOldest();
  if (client_ && !client_->usable()) Drop();
}

// QUIT goes out behind the messages in flight; their replies come first.
// Without messages in flight, Close says QUIT as it always does.
void SmtpTransport::SettleAndEnd() {
  try {
    if (lanes_) lanes_->Settle();
    if (!flights_.empty() && client_) {
      static_cast<void>(client_->LaunchQuit());
    }
    while (!flights_.empty()) LandOldest();
    if (client_ && client_->quit_launched()) client_->LandQuit();
    if (client_ && !client_->usable()) Drop();
  } catch (const std::bad_alloc&) {
    Abandon();
  }
}

}  // namespace smtp_transport
}  // namespace tavrin
