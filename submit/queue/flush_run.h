// The run of one tavrin --flush (FlushQueue), shared by the files that
// make it up: queue_flush.cpp (the rounds of listing and what each message
// needs), flush_handover.cpp (the transport: opening it, handing messages
// over, taking their results back) and flush_results.cpp (recording each
// outcome: moves to sent and failed, envelopes rewritten, the record of the
// tries that reached no server, the progress lines).
#ifndef TAVRIN_SUBMIT_QUEUE_FLUSH_RUN_H_
#define TAVRIN_SUBMIT_QUEUE_FLUSH_RUN_H_

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/message_text.h"
#include "submit/queue/delivery_log.h"
#include "submit/queue/due_index.h"
#include "submit/queue/queue_book.h"
#include "submit/queue/queue_envelope.h"
#include "submit/queue/queue_flush.h"
#include "submit/queue/queue_store.h"
#include "submit/queue/sent_sweeper.h"
#include "submit/queue/unreachable_record.h"
#include "submit/transport/transport.h"

namespace tavrin {
namespace flush {

// Whether a send failed for now as a whole because the server could not be
// reached: nobody got it or refused it, and the link failed.
bool Unreachable(const SendResult& result);

// The Message-ID of entry's message for the delivery log: the one its
// envelope keeps, else (an envelope written before it was kept) taken from
// the message's header.
std::string QueuedMessageId(const QueueEntry& entry,
                            const QueueEnvelope& envelope);

// Whether every recipient of result got the message.
bool AllDelivered(const SendResult& result);

// One flush of one queue, from the check of its folders to the pruning of
// sent/; Run once.
class Flush {
 public:
  Flush(const std::string& outbox, const QueueOptions& queue,
        const FlushTransportFactory& make, const FlushOptions& options)
      : queue_(queue),
        make_(make),
        options_(options),
        folders_(QueueFoldersOf(outbox)),
        book_(folders_),
        sweeper_(folders_, queue.keep_sent) {}

  FlushSummary Run();

 private:
  enum class Link { kNotOpened, kOpen, kDown, kUnusable };

  void ReportEarlierFailures();
  bool Expired(const QueueEnvelope& envelope) const;
  bool WillTry(const QueueEntry& entry) const;
  void Handle(const QueueEntry& entry, const QueueEntry* next);
  void Deliver(const QueueEntry& entry, QueueEnvelope envelope,
               const QueueEntry* next);
  void HandOver(const Envelope& sent_to, const MessageText& text,
                const QueueEntry* next, Transport::SendDone done);
  void TakeResult(const QueueEntry& entry, const std::string& message_id,
                  QueueEnvelope envelope, const SendResult& result);
  void AfterHandOver();
  int MoveSent(const QueueEntry& entry);
  bool MoveAccepted(const QueueEntry& entry, const std::string& message_id,
                    const SendResult& result);
  void TakeOutcome(const QueueEntry& entry, const SendResult& result,
                   QueueEnvelope* envelope);
  void CountAttempt(QueueEnvelope* envelope, bool unreachable) const;
  void KeepWaiting(const QueueEntry& entry, const QueueEnvelope& envelope,
                   bool sent = true);
  bool OpenTransport();
  bool CanRecord();
  void StopSending();
  void RecordAttempt(const QueueEntry& entry, QueueEnvelope envelope,
                     const std::string& reply);
  void Finish(const QueueEntry& entry, QueueEnvelope envelope);
  void GiveUp(const QueueEntry& entry, QueueEnvelope envelope,
              const std::string& reason);
  void Progress(const QueueEntry& entry, const std::string& text);
  void CommitBook();
  void SaveUnreachable();
  bool PassOver(const DueRow& row) const;
  void Index(std::vector<QueueEntry>* entries);
  void SaveIndex();

  const QueueOptions queue_;
  const FlushTransportFactory& make_;
  const FlushOptions options_;
  const QueueFolders folders_;
  // The results recorded, made durable a window at a time.
  QueueBook book_;
  // The envelopes of the messages moved to sent/, and the old copies there
  // beyond keep_sent, removed while the flush goes on.
  SentSweeper sweeper_;
  // The due index read at the start (--due), saved at the end when it
  // changed: the rows of the messages listed (every round's, kept till
  // then) that this flush passed over or read and left as they were.
  DueIndex due_index_;
  std::vector<std::vector<QueueEntry>> listed_;
  std::unordered_set<std::string> unindexed_;  // handled: their rows go
  // The tries that reached no server, recorded once for the queue.
  UnreachableRecord unreachable_;
  bool index_changed_ = false;
  FlushSummary summary_;
  std::unique_ptr<Transport> transport_;
  DeliveryLog log_;
  Link link_ = Link::kNotOpened;
  std::string down_reason_;
  // Set by a result that came in while the transport was busy (messages in
  // flight): the transport is closed once it has returned.
  bool close_pending_ = false;
  int index_ = 0;
  int total_ = 0;
};

}  // namespace flush
}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_FLUSH_RUN_H_
