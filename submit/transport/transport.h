// The transports that deliver a composed message: the interface every one
// of them has (the outbox of the queue, a sendmail-compatible program, SMTP
// submission), and the settings of the two that live here.
#ifndef TAVRIN_SUBMIT_TRANSPORT_TRANSPORT_H_
#define TAVRIN_SUBMIT_TRANSPORT_TRANSPORT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/envelope.h"
#include "common/mail_failure.h"
#include "common/message_text.h"

namespace tavrin {

// A recipient that did not get the message, and why.
struct RecipientRefusal {
  std::string address;
  MailFailure failure;  // number: the reply code where there is one
};

// What became of one recipient of a send.
enum class RecipientStatus {
  kDelivered,  // the server or program took the message for it
  kRefused,    // refused for good; trying again cannot help
  kWaiting,    // not delivered now; failure says why and whether a later
               // try may succeed (kTemporary) or something must be fixed
};

struct RecipientResult {
  std::string address;
  RecipientStatus status = RecipientStatus::kWaiting;
  MailFailure failure;  // why, when not delivered
  // When delivered: the answer of its own transaction ("250 2.0.0 Ok:
  // queued as ..."), or "accepted" where the program says nothing more.
  std::string reply;
  std::int64_t when = 0;  // the time of this result, seconds since 1970

  bool delivered() const { return status == RecipientStatus::kDelivered; }
};

struct SendResult {
  // The send as the user is told of it: not failed when every recipient got
  // the message; otherwise one description of who did not, and why (of the
  // whole send where it failed as a whole).
  MailFailure failure;
  // One entry per recipient of the envelope, in its order.
  std::vector<RecipientResult> recipients;

  // The recipients that did not get the message, in order.
  std::vector<RecipientResult> NotDelivered() const;
};

// The status a recipient takes from a failure that concerns it: waiting
// when it is temporary or something to fix first (kTemporary, kGeneral),
// refused for good otherwise.
RecipientStatus StatusFor(const MailFailure& failure);

// The result of a send that failed as a whole: every recipient of envelope
// takes failure, stamped now.
SendResult WholeFailure(const Envelope& envelope, MailFailure failure);

// The current time in seconds since 1970, for RecipientResult::when.
std::int64_t NowSeconds();

// The first line of text (a server's reply, a program's standard error)
// that says the sender was refused rather than a recipient: Postfix's
// "Sender address rejected" (504 need fully-qualified address, 553 not
// owned by user; given to RCPT while it delays its checks), the enhanced
// codes X.1.7 and X.1.8, msmtp's "envelope from address ... not accepted".
// Empty when no line says so.
std::string SenderRefusalLine(std::string_view text);

// The failure of a send whose sender from was refused for good (kSender):
// it names the sender and what was said, and the key of the profile to fix.
MailFailure SenderRefused(const std::string& from, const std::string& said,
                          long number);

class Transport {
 public:
  virtual ~Transport() = default;
  // At sign-on: checks the configuration and opens what the transport needs
  // (a connection, a folder). A failure says what to fix.
  virtual MailFailure Open() = 0;
  // Whether this transport can carry a resolved recipient at all; a failure
  // (kind kRecipient) says why. Asked at resolve time, so that one address
  // the transport cannot take is reported for itself and the others still
  // get the message.
  virtual MailFailure CheckRecipient(const std::string& /*addr_spec*/) const {
    return MailFailure();
  }
  // Delivers one message (CR LF line ends) to the envelope's recipients.
  virtual SendResult Send(const Envelope& envelope,
                          const std::string& message) = 0;
  // Delivers a message given in pieces, as Send does. This one makes the
  // message whole and hands it to Send; a transport that can write the
  // pieces as they come overrides it.
  virtual SendResult SendText(const Envelope& envelope,
                              const MessageText& message);
  // At sign-off.
  virtual MailFailure Close() = 0;
  // Whether ExpectNext is of use to this transport (it costs the caller a
  // look-up per message).
  virtual bool TakesNextEnvelope() const { return false; }
  // The envelope of the message that the Send after the coming one will
  // deliver, where the caller knows it, so the transport can overlap the
  // two. A later Send with another envelope must still work.
  virtual void ExpectNext(const Envelope& next) { static_cast<void>(next); }

  // Messages larger than this go through Send (or SendText) one at a
  // time: one in flight would be held whole a second time.
  static constexpr std::size_t kQueuedMessageLimit = 1 << 20;
  // Delivers a message as Send does, but may hand its result to done only
  // later: during a later SendQueued, Settle, Send or Close, each as its
  // reply arrives. A transport keeps at most its window of messages waiting
  // for results. This one sends at once.
  using SendDone = std::function<void(SendResult)>;
  virtual void SendQueued(const Envelope& envelope, const std::string& message,
                          SendDone done) {
    done(Send(envelope, message));
  }
  // As SendQueued, for a message given in pieces (at most
  // kQueuedMessageLimit octets of it), so that what its maker vouches for
  // (MessageText::CrLfSevenBit) is not worked out again for each message.
  // This one makes it whole for SendQueued.
  virtual void SendQueuedText(const Envelope& envelope,
                              const MessageText& message, SendDone done) {
    SendQueued(envelope, message.ToString(), std::move(done));
  }
  // Returns once done has been called for every message handed over.
  virtual void Settle() {}
  // Settle, where no message follows those handed over: the transport may
  // end its session with them (SMTP: QUIT goes out before their replies
  // are read, saving the round trip of its own). A later send still works;
  // Close is still called.
  virtual void SettleAndEnd() { Settle(); }
  // After an Open that succeeded: what the session is, as lines in
  // Japanese for the user (the server, TLS and its certificate, the
  // server's extensions, the authentication). Never a secret. Empty for a
  // transport with nothing to tell.
  virtual std::vector<std::string> Describe() const { return {}; }
};

// [Sendmail] of the mail profile.
struct SendmailOptions {
  std::string program = "/usr/sbin/sendmail";
  int timeout = 60;  // seconds
};

// [SMTP] of the mail profile.
struct SmtpOptions {
  std::string url;  // smtp://host:587 (STARTTLS) or smtps://host:465
  std::string user;
  std::string password_command;
  std::string oauth2_token_command;
  std::string ca_file;           // "~/" expanded
  bool allow_plaintext = false;  // only to a loopback address
  int timeout = 60;              // seconds per reply and TLS handshake
  int data_timeout = 600;        // seconds for the reply to the end of data
  int max_recipients = 10000;    // per transaction; 452 carries the rest
  int window = 100;              // messages in flight (1: one at a time)
  // Connections at once for messages handed over by SendQueued, where the
  // server has no CHUNKING (at most 20; 1: one connection).
  int connections = 1;
};

std::unique_ptr<Transport> MakeSendmailTransport(
    const SendmailOptions& options);
std::unique_ptr<Transport> MakeSmtpTransport(const SmtpOptions& options);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_TRANSPORT_TRANSPORT_H_
