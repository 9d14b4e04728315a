// Send mode after start-up: read the mail file, sign on, compose, resolve and
// send (once to all or once to each), sign off, reporting every failure.
#ifndef TAVRIN_SUBMIT_SEND_MAIL_FILE_H_
#define TAVRIN_SUBMIT_SEND_MAIL_FILE_H_

#include <cstdint>

#include "common/mail_controls.h"
#include "common/mail_data.h"
#include "common/mail_failure.h"
#include "common/send_request.h"

namespace tavrin {

// Returns 0 when it signed off normally and -1 otherwise. failures is the
// record that session and messages write into.
int16_t SendMailFile(const SendRequest& request, SessionControl& session,
                     MessagesControl& messages, FailureRecord& failures,
                     MailData& data);

// Deletes every recipient of the compose buffer; a failure ends it at once.
void ClearRecipients(MessagesControl& messages, FailureRecord& failures);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_SEND_MAIL_FILE_H_
