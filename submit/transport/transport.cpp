// Chooses the transport that the mail profile names.
#include "submit/transport/transport.h"

#include <new>
#include <string>

#include "common/text.h"

namespace tavrin {

// The try covers only the building of the string: Send runs outside it, so running out of memory
// while sending is left to each transport's own Send.
SendResult Transport::SendText(const Envelope& envelope,
                               const MessageText& message) {
  std::string whole;
  try {
    whole = message.ToString();
  } catch (const std::bad_alloc&) {
    // Send has not been called yet, so no recipient has the message and the refused list stays
    // empty.
    return {{mail_control_error::kInsufficientMemory,
             "メモリが足りないため、メッセージを作れませんでした。",
             FailureKind::kTemporary},
            {}};
  }
  return Send(envelope, whole);
}

// *failure is written only when nullptr is returned, so test the pointer first. The profile's
// other settings are not checked until Open.
std::unique_ptr<Transport> MakeTransport(const MailProfile& profile,
                                         MailFailure* failure) {
  // The profile is edited by hand, so "Sendmail" or "SMTP" must work too.
  const std::string name = UpperAscii(profile.transport);
  // A profile that names no transport gets the outbox, not an error.
  if (name.empty() || name == "OUTBOX") return MakeOutboxTransport(profile);
  if (name == "SENDMAIL") return MakeSendmailTransport(profile);
  if (name == "SMTP") return MakeSmtpTransport(profile);
  *failure = {mail_control_error::kLoginFail,
              "mailprofile.ini の [Mail] transport=" + profile.transport +
                  " は使えません。outbox、sendmail、smtp のどれかを書いてくだ"
                  "さい。",
              FailureKind::kGeneral};
  return nullptr;
}

}  // namespace tavrin
