// The transport a send goes through when the outbox queue is on: the
// profile's own transport, with the queue behind it for the recipients that
// cannot be served now; and the delivery log's lines of a send's result,
// for the send and for tavrin --flush alike.
#ifndef TAVRIN_SUBMIT_QUEUE_QUEUEING_TRANSPORT_H_
#define TAVRIN_SUBMIT_QUEUE_QUEUEING_TRANSPORT_H_

#include <memory>
#include <optional>
#include <string>

#include "submit/queue/delivery_log.h"
#include "submit/queue/queue_schedule.h"
#include "submit/transport/transport.h"

namespace tavrin {

// Appends one line to log per recipient of result, each with its own time
// and reply, for the message whose Message-ID is message_id and whose queue
// id is queue_id (empty when it was not queued).
void LogSendResult(DeliveryLog& log, const std::string& message_id,
                   const std::string& queue_id, const SendResult& result);

// The transport for the sends of one session, over the queue whose outbox
// Maildir is outbox: with inner nullptr (transport=outbox) the outbox
// itself (messages stored to wait; one notice at Close); otherwise inner,
// and the recipients that a send leaves waiting for a temporary reason (no
// connection at sign-on, a 4xx reply, a lost connection, a sendmail run
// that ended 75) wait in the outbox, exactly those, with one notice at
// Close. A send whose waiting recipients could not be stored fails as the
// transport said, and says so. Every recipient's result goes to the
// delivery log. The notice says how many messages wait and why, on
// standard error and through the reporter's Inform, and whether the units
// or cron will send them (found where look says; by default the user's and
// the system's places) or what to run.
std::unique_ptr<Transport> MakeQueueingTransport(
    const std::string& outbox, std::unique_ptr<Transport> inner,
    std::optional<ScheduleLook> look = std::nullopt);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_QUEUEING_TRANSPORT_H_
