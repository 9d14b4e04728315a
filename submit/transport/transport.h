// The transports that deliver a composed message: a Maildir outbox, a
// sendmail-compatible program, or SMTP submission.
#ifndef TAVRIN_SUBMIT_TRANSPORT_TRANSPORT_H_
#define TAVRIN_SUBMIT_TRANSPORT_TRANSPORT_H_

#include <memory>
#include <string>
#include <vector>

#include "common/mail_failure.h"
#include "common/message_text.h"
#include "submit/mail_profile.h"
#include "submit/transport/queue_envelope.h"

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
};

// The transport that the profile names, or nullptr with *failure set when it
// names an unknown one.
std::unique_ptr<Transport> MakeTransport(const MailProfile& profile,
                                         MailFailure* failure);

std::unique_ptr<Transport> MakeOutboxTransport(const MailProfile& profile);
std::unique_ptr<Transport> MakeSendmailTransport(const MailProfile& profile);
std::unique_ptr<Transport> MakeSmtpTransport(const MailProfile& profile);

// Stores message (CR LF line ends) in the profile's outbox as waiting in
// the queue, with envelope beside it. Returns the failure of the outbox
// transport when it cannot.
MailFailure QueueInOutbox(const MailProfile& profile,
                          const QueueEnvelope& envelope,
                          const MessageText& message);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_TRANSPORT_TRANSPORT_H_
