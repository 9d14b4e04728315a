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
// Reads only; a flush may run meanwhile. Returns what it found, for the
// exit status.
struct QueueListing {
  bool queue_unreadable = false;  // a queue folder could not be used or read
  int waiting = 0;                // messages waiting in the queue
  int failed = 0;                 // messages in the failed Maildir
};
QueueListing ListQueueForUser(const std::string& outbox, std::int64_t now,
                              std::FILE* out);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_QUEUE_LIST_H_
