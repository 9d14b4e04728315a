#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/glossary.h"
#include "common/report.h"
#include "common/text.h"
#include "submit/queue/flush_run.h"
#include "submit/queue/queueing_transport.h"

namespace tavrin {
namespace flush {

// Whether a send failed for now as a whole because the server could not be
// reached: nobody got it or refused it, and the link failed.
bool Unreachable(const SendResult& result) {
  return result.failure.kind == FailureKind::kTemporary &&
         result.failure.number == mail_control_error::kNetworkFailure &&
         std::all_of(result.recipients.begin(), result.recipients.end(),
                     [](const RecipientResult& r) {
                       return r.status == RecipientStatus::kWaiting;
                     });
}

// The Message-ID of entry's message for the delivery log: the one its
// envelope keeps, else (an envelope written before it was kept) taken from
// the message's header.
std::string QueuedMessageId(const QueueEntry& entry,
                            const QueueEnvelope& envelope) {
  if (envelope.message_id) return *envelope.message_id;
  return MessageIdOf(ReadMessageHeader(entry.path));
}

bool AllDelivered(const SendResult& result) {
  return std::all_of(result.recipients.begin(), result.recipients.end(),
                     [](const RecipientResult& r) { return r.delivered(); });
}

// Moves entry's message into sent/ (MoveIntoSent); its envelope and the
// copies of sent/ it takes the place of go on the sweeper's threads.
int Flush::MoveSent(const QueueEntry& entry) {
  sweeper_.BeforeMove();
  if (int error = MoveIntoSent(folders_, entry)) return error;
  sweeper_.Moved(entry.id);
  return 0;
}

// A message the server accepted for every recipient it owed goes to sent
// at once: this rename is the only step between its acceptance and our
// record of it. False when it could not be moved (Deliver then records the
// outcome in its envelope).
bool Flush::MoveAccepted(const QueueEntry& entry, const std::string& message_id,
                         const SendResult& result) {
  if (MoveSent(entry) != 0) return false;
  book_.Count();
  LogSendResult(log_, message_id, entry.id, result);
  ++summary_.delivered;
  std::vector<std::string> to;
  for (const RecipientResult& r : result.recipients) to.push_back(r.address);
  Progress(entry, "送信しました (" + JoinedWithCommas(to) + ")");
  return true;
}

// The result of a try, in the envelope, recipient by recipient: who got it,
// who is still owed it (the waiting ones), who refused it for good (each
// told once), and the time of the next try.
void Flush::TakeOutcome(const QueueEntry& entry, const SendResult& result,
                        QueueEnvelope* envelope) {
  envelope->owed.clear();
  const RecipientResult* first_waiting = nullptr;
  const RecipientResult* first_refused = nullptr;
  for (const RecipientResult& r : result.recipients) {
    switch (r.status) {
      case RecipientStatus::kDelivered:
        envelope->delivered.push_back(r.address);
        break;
      case RecipientStatus::kWaiting:
        envelope->owed.push_back(r.address);
        if (!first_waiting) first_waiting = &r;
        break;
      case RecipientStatus::kRefused:
        envelope->refused.push_back(r.address);
        if (!first_refused) first_refused = &r;
        ReportNotice(
            "メール " + entry.id + " は " + r.address +
                " に受け付けられませんでした。この宛先には送り直しません。",
            r.failure.description);
        ++summary_.failed;
        break;
    }
  }
  const RecipientResult* first = first_waiting ? first_waiting : first_refused;
  CountAttempt(envelope, Unreachable(result));
  if (first) envelope->last_reply = first->failure.description;
}

// The next try: after a server that could not be reached, the next flush
// (it may be back any moment, and a try costs one connection); after a
// server's own deferral, later each time. Counted from the start of this
// flush, so the retry timer's run that far ahead finds it due.
void Flush::CountAttempt(QueueEnvelope* envelope, bool unreachable) const {
  envelope->attempts += 1;
  envelope->last_attempt = std::time(nullptr);
  envelope->next_attempt =
      options_.now +
      (unreachable ? kUnreachableRetryDelay : RetryDelay(envelope->attempts));
}

// The message stays in the outbox with its envelope rewritten (in place at
// the next CommitBook); when that fails, the earlier record stands. sent:
// the message went to the server on this try.
void Flush::KeepWaiting(const QueueEntry& entry, const QueueEnvelope& envelope,
                        bool sent) {
  if (int error = book_.Rewrite(entry.id, envelope, sent)) {
    ReportNotice("メール " + entry.id + " の送信結果を記録できません (" +
                 glossary::SystemErrorText(error) +
                 ")。前の記録のまま待ち、ほかのメールも送りません。");
    StopSending();
  }
  ++summary_.waiting;
  Progress(entry, "送信待ちです (" + JoinedWithCommas(envelope.owed) + ")");
}

void Flush::RecordAttempt(const QueueEntry& entry, QueueEnvelope envelope,
                          const std::string& reply) {
  CountAttempt(&envelope, true);
  envelope.last_reply = reply;
  const std::string message_id = QueuedMessageId(entry, envelope);
  const std::time_t now = std::time(nullptr);
  for (const std::string& to : envelope.owed) {
    log_.Append(now, message_id, to, DeliveryResult::kDeferred, reply,
                entry.id);
  }
  // Nothing was sent: losing this record repeats no delivery. It goes
  // into the record of the queue's unreachable tries, not the envelope.
  if (unreachable_.Set(entry.id, entry.stamp, envelope)) {
    ++summary_.waiting;
    Progress(entry, "送信待ちです (" + JoinedWithCommas(envelope.owed) + ")");
    return;
  }
  KeepWaiting(entry, envelope, false);
}

// Writes the record of the tries that reached no server, when this flush
// made some. A full flush's tries may have made messages due that the due
// index says are not (it tries those too): that index goes. A record that
// cannot be written loses only the count of those tries.
void Flush::SaveUnreachable() {
  if (!unreachable_.changed()) return;
  static_cast<void>(unreachable_.Save(folders_.outbox));
  if (!options_.due_only) DueIndex::Remove(folders_.outbox);
}

// A message that owes nobody any more: to sent when someone got it, else
// to failed.
void Flush::Finish(const QueueEntry& entry, QueueEnvelope envelope) {
  if (envelope.delivered.empty()) {
    std::string reason = "すべての宛先に受け付けられませんでした (" +
                         JoinedWithCommas(envelope.refused) + ")。" +
                         envelope.last_reply;
    GiveUp(entry, std::move(envelope), reason);
    return;
  }
  if (int error = MoveSent(entry)) {
    // The envelope then says who got it, so the message is not sent to
    // them again; only when that fails too can a later flush repeat it.
    const int kept = WriteEnvelopeFile(folders_.outbox, entry.id, envelope);
    ReportNotice("送信済みのメール " + entry.id + " を " + folders_.sent +
                     " に移せません (" + glossary::SystemErrorText(error) +
                     ")。ほかのメールは送りません。",
                 kept ? "送信済みの記録も書けませんでした (" +
                            glossary::SystemErrorText(kept) + ")。"
                      : std::string());
    ++summary_.waiting;
    StopSending();
    return;
  }
  book_.Count();
  ++summary_.delivered;
  Progress(entry,
           "送信しました (" + JoinedWithCommas(envelope.delivered) + ")");
}

// Makes the results recorded since the last time durable: the rewritten
// envelopes put in place, the moves to sent synced. Envelopes that could
// not be put in place keep their earlier record (those messages are tried
// again as before), and nothing more is sent.
void Flush::CommitBook() {
  log_.WriteHeld();
  int error = 0;
  const int lost = book_.Commit(&error);
  if (lost == 0) return;
  ReportNotice("メール " + std::to_string(lost) +
               " 通の送信結果を記録できません (" + std::strerror(error) +
               ")。前の記録のまま待ち、ほかのメールも送りません。");
  StopSending();
}

void Flush::GiveUp(const QueueEntry& entry, QueueEnvelope envelope,
                   const std::string& reason) {
  envelope.reason = reason;
  envelope.reported = options_.terminal;
  ++summary_.failed;
  if (int error = MoveToFailed(folders_, entry, envelope)) {
    ReportNotice("メール " + entry.id + " を送信できず、" + folders_.failed +
                     " にも移せません (" + glossary::SystemErrorText(error) +
                     ")。",
                 reason);
    return;
  }
  ReportNotice("メール " + entry.id + " を送信できないため、" +
                   folders_.failed + " に移しました。",
               reason);
}

void Flush::Progress(const QueueEntry& entry, const std::string& text) {
  if (!options_.terminal) return;
  ReportNotice("[" + std::to_string(index_) + "/" + std::to_string(total_) +
               "] " + entry.id + ": " + text);
}

}  // namespace flush
}  // namespace tavrin
