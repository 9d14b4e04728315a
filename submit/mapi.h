// The real mail controls: MAPISession opens the mail system that
// mailprofile.ini describes, MAPIMessages composes, resolves and sends
// through it.
#ifndef TAVRIN_SUBMIT_MAPI_H_
#define TAVRIN_SUBMIT_MAPI_H_

#include <memory>
#include <string>

#include "submit/mail_controls.h"
#include "submit/mail_failure.h"
#include "submit/message_compose.h"

namespace tavrin {

struct MailControls {
  std::unique_ptr<SessionControl> session;
  std::unique_ptr<MessagesControl> messages;
};

// Makes a session and messages control pair that records into failures
// (which must outlive them), reading the mail profile at profile_path at
// sign-on and stamping messages with clock.
MailControls CreateMailControls(FailureRecord& failures,
                                const std::string& profile_path,
                                MessageClock& clock);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_MAPI_H_
