// tavrin --retry and --drop: a message of the failed Maildir put back into
// the queue, due at once, or a message of the queue or of failed removed
// with its envelope. Both hold the queue's lock, as a flush does, and are
// written to the delivery log.
#ifndef TAVRIN_SUBMIT_QUEUE_QUEUE_EDIT_H_
#define TAVRIN_SUBMIT_QUEUE_QUEUE_EDIT_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "submit/queue/queue_envelope.h"
#include "submit/queue/queue_store.h"

namespace tavrin {

// Whether text can be a queue id at all: not empty, at most 255 bytes, no
// "/", no control character, not starting with "." (so never "." or "..").
// An id from the command line must also be one that the store lists before
// it may name a file.
bool LooksLikeQueueId(const std::string& text);

// The envelope that puts a failed message back into the queue: every
// recipient that did not get it (owed or refused) owed again, no attempts,
// due at once, the lifetime counted from now, no reason.
QueueEnvelope RetriedEnvelope(const QueueEnvelope& failed, std::int64_t now);

// Moves the failed message entry (listed from folders.failed) back into the
// outbox with envelope: the envelope into outbox/queue/ (synced), then the
// message into outbox/new/ with one rename (a synced copy across file
// systems), the folders synced, then its envelope in failed removed. A
// crash leaves the message whole in failed (the outbox's envelope without
// a message is removed by the next flush) or in the outbox with its
// envelope. Returns 0 or the errno of the step that failed; the message is
// then still in failed. The caller holds the queue's lock.
int MoveBackFromFailed(const QueueFolders& folders, const QueueEntry& entry,
                       const QueueEnvelope& envelope);

// Removes the message entry listed from maildir (the outbox or failed),
// then its envelope (and an unreadable one kept beside it), syncing the
// folders. Returns 0 or the errno of the message's removal. The caller
// holds the queue's lock.
int RemoveQueued(const std::string& maildir, const QueueEntry& entry);

// What a --retry or --drop did, for the exit status.
struct QueueEditSummary {
  bool queue_unreadable = false;  // a queue folder could not be read or locked
  bool not_found = false;         // the id names no message it may act on
  bool not_done = false;          // a message could not be moved or removed
  int done = 0;                   // messages retried or removed
};

// tavrin --retry ID|all: the failed message ID (every one for "all") back
// into the queue of the outbox Maildir outbox, due at once. A message that
// still waits in the queue is not failed and is left alone, saying so.
// Writes what it did to out, problems to standard error.
QueueEditSummary RetryFailedMessages(const std::string& outbox,
                                     const std::string& id, std::int64_t now,
                                     std::FILE* out);

// tavrin --drop ID: removes the message ID from the queue or from failed,
// with its envelope. Writes what it did to out, problems to standard
// error.
QueueEditSummary DropMessage(const std::string& outbox, const std::string& id,
                             std::FILE* out);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_QUEUE_EDIT_H_
