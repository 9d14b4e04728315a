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
  // them; when nothing was delivered, failure says why.
  MailFailure failure;
  std::vector<RecipientRefusal> refused;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // At sign-on: checks the configuration and opens what the transport needs
  // (a connection, a folder). A failure says what to fix.
  virtual MailFailure Open() = 0;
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
};

// The transport that the profile names, or nullptr with *failure set when it
// names an unknown one.
std::unique_ptr<Transport> MakeTransport(const MailProfile& profile,
                                         MailFailure* failure);

std::unique_ptr<Transport> MakeOutboxTransport(const MailProfile& profile);
std::unique_ptr<Transport> MakeSendmailTransport(const MailProfile& profile);
std::unique_ptr<Transport> MakeSmtpTransport(const MailProfile& profile);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_TRANSPORT_TRANSPORT_H_
