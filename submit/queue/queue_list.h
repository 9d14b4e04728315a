// tavrin --queue: lists what waits in the outbox queue, and what the queue
// gave up on.
#ifndef TAVRIN_SUBMIT_QUEUE_QUEUE_LIST_H_
#define TAVRIN_SUBMIT_QUEUE_QUEUE_LIST_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace tavrin {

// Writes to out, for each waiting message of the queue whose outbox Maildir
// is outbox oldest first: queue id, age,
// sender, recipients still owed, decoded subject, attempts, last reply and
// next attempt; then the messages of the failed Maildir with the reason.
// Reads only; a flush may run meanwhile. Records kQueueUnreadable when the
// outbox cannot be read, kQueueRefused when failed messages exist,
// kQueueWaiting when messages wait.
void ListQueueForUser(const std::string& outbox, std::int64_t now,
                      std::FILE* out);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_QUEUE_LIST_H_
