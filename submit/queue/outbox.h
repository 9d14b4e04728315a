// The outbox: the Maildir where messages wait for the queue, as a transport
// that stores every message it is given, and the hand-over of one message
// into it.
#ifndef TAVRIN_SUBMIT_QUEUE_OUTBOX_H_
#define TAVRIN_SUBMIT_QUEUE_OUTBOX_H_

#include <memory>
#include <string>

#include "common/mail_failure.h"
#include "common/message_text.h"
#include "submit/queue/queue_envelope.h"
#include "submit/transport/transport.h"

namespace tavrin {

// The transport that stores each message in the Maildir folder (created at
// Open where missing) as waiting in the queue for all its recipients.
std::unique_ptr<Transport> MakeOutboxTransport(const std::string& folder);

// A message handed to the queue: its queue id (its Maildir name), or why
// it could not be stored (then nothing of it is left in the outbox).
struct QueuedMessage {
  MailFailure failure;
  std::string id;
};

// Stores message in the Maildir folder as waiting in the queue, with
// envelope beside it. Returns its id, or the failure of the outbox transport
// when it cannot.
[[nodiscard]] QueuedMessage QueueInOutbox(const std::string& folder,
                                          const QueueEnvelope& envelope,
                                          const MessageText& message);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_OUTBOX_H_
