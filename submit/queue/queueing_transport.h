// The transport a send goes through when the outbox queue is on: the
// profile's own transport, with the queue behind it for what cannot be
// delivered now. It also sorts a transport's result into who got the
// message, who may get it later and who never will, for the send and for
// tavrin --flush alike.
#ifndef TAVRIN_SUBMIT_QUEUE_QUEUEING_TRANSPORT_H_
#define TAVRIN_SUBMIT_QUEUE_QUEUEING_TRANSPORT_H_

#include <memory>
#include <string>
#include <vector>

#include "submit/queue/delivery_log.h"
#include "submit/transport/transport.h"

namespace tavrin {

struct SendOutcome {
  std::vector<std::string> delivered;
  std::string reply;  // the server's answer for the delivered ones
  // Not delivered for now; each failure's kind says whether it was
  // temporary (kTemporary) or something to fix first (kGeneral).
  std::vector<RecipientRefusal> deferred;
  std::vector<RecipientRefusal> refused;  // refused for good
};

// Sorts result, the answer of a transport to a send to envelope, by
// recipient (the reading of SendResult that transport.h documents).
SendOutcome SortOutSendResult(const Envelope& envelope,
                              const SendResult& result);

// Appends one line to log per recipient of outcome, for the message whose
// Message-ID is message_id.
void LogSendOutcome(DeliveryLog& log, const std::string& message_id,
                    const SendOutcome& outcome);

// The transport for the sends of one session, over the queue whose outbox
// Maildir is outbox: with inner nullptr (transport=outbox) the outbox
// itself (messages stored to wait; one notice on standard error at Close);
// otherwise inner, whose temporary failures (no connection at sign-on, a
// 4xx reply, a lost connection) leave the message in the outbox for the
// recipients that did not get it, with one notice at Close. Every delivery
// attempt goes to the delivery log.
std::unique_ptr<Transport> MakeQueueingTransport(
    const std::string& outbox, std::unique_ptr<Transport> inner);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_QUEUEING_TRANSPORT_H_
