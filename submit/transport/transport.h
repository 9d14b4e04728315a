// The transports that deliver a composed message: the interface every one
// of them has (the outbox of the queue, a sendmail-compatible program, SMTP
// submission), and the settings of the two that live here.
#ifndef TAVRIN_SUBMIT_TRANSPORT_TRANSPORT_H_
#define TAVRIN_SUBMIT_TRANSPORT_TRANSPORT_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/mail_failure.h"
#include "common/message_text.h"

namespace tavrin {

struct Envelope {
  std::string from;                     // checked addr-spec
  std::vector<std::string> recipients;  // checked addr-specs
};

struct RecipientRefusal {
  std::string address;
  MailFailure failure;  // number: the reply code where there is one
};

struct SendResult {
  // Not failed when every recipient got the message. When some were refused
  // but others accepted, failure describes the refusals and refused lists
  // them; when nothing was delivered, failure says why. A whole send that
  // failed for now (temporary failure) after some recipients had been
  // refused for good lists those refusals and no temporary one: the
  // recipients it does not list did not get the message either.
  MailFailure failure;
  std::vector<RecipientRefusal> refused;
  // What the server answered when it accepted the message ("250 2.0.0 Ok:
  // queued as ..."), for the delivery log; empty where the transport has no
  // such answer. (Its initializer lets {failure, refused} stay complete.)
  std::string reply = {};
};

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
  // Returns once done has been called for every message handed over.
  virtual void Settle() {}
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
};

std::unique_ptr<Transport> MakeSendmailTransport(
    const SendmailOptions& options);
std::unique_ptr<Transport> MakeSmtpTransport(const SmtpOptions& options);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_TRANSPORT_TRANSPORT_H_
