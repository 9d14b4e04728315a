// The messages control: MAPIMessages composes, resolves and sends one
// message through the mail system that the session opened.
#ifndef TAVRIN_SUBMIT_MAIL_MESSAGES_H_
#define TAVRIN_SUBMIT_MAIL_MESSAGES_H_

#include <memory>

#include "common/mail_controls.h"
#include "submit/mail_session.h"

namespace tavrin {

// Makes the messages control that works on system, the mail system a
// session control signs on and off.
std::unique_ptr<MessagesControl> CreateMessagesControl(
    std::shared_ptr<MailSystem> system);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_MAIL_MESSAGES_H_
