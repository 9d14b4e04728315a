// Chooses the transport that the mail profile names.
#include "submit/transport.h"

namespace tavrin {

// The name is compared exactly, so "SMTP" is refused. An empty name selects the outbox. An unknown
// one returns null and fills *failure, which the other branches leave untouched here.
std::unique_ptr<Transport> MakeTransport(const MailProfile& profile,
                                         MailFailure* failure) {
  if (profile.transport == "sendmail") return MakeSendmailTransport(profile);
  if (profile.transport == "smtp") return MakeSmtpTransport(profile);
  if (profile.transport.empty() || profile.transport == "outbox") {
    return MakeOutboxTransport(profile);
  }
  *failure = {kMapFailure, "mailprofile.ini の transport が正しくありません。",
              FailureKind::kGeneral};
  return nullptr;
}

}  // namespace tavrin
