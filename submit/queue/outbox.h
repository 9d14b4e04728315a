// The outbox: the Maildir where messages wait for the queue, as a transport
// that stores every message it is given, and the hand-over of one message
// into it.
#ifndef TAVRIN_SUBMIT_QUEUE_OUTBOX_H_
#define TAVRIN_SUBMIT_QUEUE_OUTBOX_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/file_batch.h"
#include "common/mail_failure.h"
#include "common/message_text.h"
#include "submit/queue/delivery_log.h"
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

// The messages one run stores in the outbox Maildir folder: each written
// at once (its envelope in queue/, its message in tmp/), all made durable
// together by Commit: one sync of their data, the envelopes renamed into
// queue/ and that folder synced, then the messages renamed into new/ and
// that folder synced. A reader (a mail reader, the flush) never finds a
// message in new/ before it is whole and durable with its envelope, and a
// crash before the end leaves each message whole or absent.
class OutboxBatch {
 public:
  explicit OutboxBatch(const std::string& folder) : folder_(folder) {}
  OutboxBatch(const OutboxBatch&) = delete;
  OutboxBatch& operator=(const OutboxBatch&) = delete;
  // Commits what is still pending: what was reported stored is kept.
  ~OutboxBatch();

  // Checks and makes the folder (the outbox transport's Open). Add opens
  // it when this was not called.
  [[nodiscard]] MailFailure Open();
  // Writes message, waiting for envelope's owed recipients, into the
  // batch. Returns its id, or the failure (then nothing of it is left).
  // With log_stored, each owed recipient gets a "stored" line in the
  // delivery log once the message is durable (mail sent through the outbox
  // transport; not mail queued after a failed send, which its send logs).
  [[nodiscard]] QueuedMessage Add(const QueueEnvelope& envelope,
                                  const MessageText& message,
                                  bool log_stored = false);
  // Makes every message added since the last Commit durable in new/.
  // Returns the failure when some could not be (those are gone); *stored
  // (if given) is set to how many were stored.
  [[nodiscard]] MailFailure Commit(int* stored = nullptr);
  std::size_t pending() const { return pending_.size(); }

 private:
  MailFailure OpenFailure(int error) const;
  MailFailure SendFailure(int error) const;
  // Writes message into tmp/name with LF line ends, in the batch.
  int WriteMessage(const std::string& name, int group,
                   const MessageText& message);
  struct Pending;
  // The "stored" lines of the messages just made durable.
  void LogStored(const std::map<int, Pending>& stored);

  std::string folder_;
  bool open_ = false;
  bool queue_made_ = false;
  FileBatch batch_;
  int next_group_ = 0;
  // A message added since the last Commit, and what its "stored" lines
  // need (no recipients: it is not logged).
  struct Pending {
    std::string name;  // its Maildir name
    std::string message_id;
    std::vector<std::string> log_recipients;
  };
  std::map<int, Pending> pending_;  // by group
  DeliveryLog log_;
};

// The queue's envelope of a message stored for every recipient of
// envelope (none tried yet), queued now.
QueueEnvelope WaitingForAll(const Envelope& envelope);

// Stores message in the Maildir folder as waiting in the queue, with
// envelope beside it, durable when it returns. Returns its id, or the
// failure of the outbox transport when it cannot.
[[nodiscard]] QueuedMessage QueueInOutbox(const std::string& folder,
                                          const QueueEnvelope& envelope,
                                          const MessageText& message);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_OUTBOX_H_
