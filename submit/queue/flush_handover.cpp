#include <unistd.h>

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
#include "submit/queue/queued_message.h"
#include "submit/queue/queueing_transport.h"

namespace tavrin {
namespace flush {

bool Flush::OpenTransport() {
  if (link_ == Link::kOpen) return true;
  if (link_ != Link::kNotOpened) return false;
  if (!CanRecord()) {
    link_ = Link::kUnusable;
    return false;
  }
  FlushTransport made = make_();
  if (!made.transport) {
    ReportNotice(made.problem);
    summary_.sign_on_failed = true;
    link_ = Link::kUnusable;
    return false;
  }
  transport_ = std::move(made.transport);
  MailFailure failure = transport_->Open();
  if (!failure.failed()) {
    link_ = Link::kOpen;
    return true;
  }
  transport_.reset();
  if (failure.kind == FailureKind::kTemporary) {
    link_ = Link::kDown;
    down_reason_ = failure.description;
    ReportNotice("今は送信できないため、送信箱のメールはあとで送信します。",
                 failure.description);
    return false;
  }
  ReportNotice(
      "送信の準備ができません: " +
      glossary::WithProfile(failure.description, options_.profile_path));
  summary_.sign_on_failed = true;
  link_ = Link::kUnusable;
  return false;
}

// Whether the outcome of a send can be written down: the message moved out
// of new/ into sent, its envelope rewritten. A message sent without that
// would be sent again by every later flush, so none is sent at all.
bool Flush::CanRecord() {
  std::string problem;
  int error = MakeQueueMaildir(folders_.sent);
  for (const std::string& folder :
       {folders_.outbox + "/new", folders_.outbox + "/queue",
        folders_.sent + "/new"}) {
    if (error) break;
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
      error = errno;
      problem = folder;
    }
  }
  if (!error) return true;
  if (problem.empty()) problem = folders_.sent;
  ReportNotice("送信箱のフォルダー " + problem + " に書き込めないため (" +
               glossary::SystemErrorText(error) +
               ")、送信しません。送信の結果を記録できないまま送ると、"
               "同じメールを何度も送ることになるためです。");
  summary_.queue_unreadable = true;
  return false;
}

// After a result that could not be recorded, nothing more is handed over:
// the next result could not be recorded either. It may be called from a
// result handed back while the transport is busy with messages on their
// way, so the transport is closed once it returns (AfterHandOver, or the
// end of the flush); those messages are still told as they come in.
void Flush::StopSending() {
  if (link_ == Link::kOpen && transport_) close_pending_ = true;
  link_ = Link::kUnusable;
  summary_.queue_unreadable = true;
}

// After the transport has returned: a result that asked for the transport
// to be closed has it closed now, once every message in flight is told.
void Flush::AfterHandOver() {
  if (!close_pending_ || !transport_) return;
  transport_->Settle();  // results that come now are recorded, too
  close_pending_ = false;
  transport_->Close();
  transport_.reset();
}

void Flush::Deliver(const QueueEntry& entry, QueueEnvelope envelope,
                    const QueueEntry* next) {
  // Read as it is sent, never whole; the header alone for the log.
  QueuedMessageFile text;
  if (int error = text.Open(entry.path)) {
    if (error == ENOENT) return;  // taken away by hand since the listing
    GiveUp(entry, std::move(envelope),
           "メールのファイルを読めません (" + QueueFileProblem(error) + ")。");
    return;
  }
  const Envelope sent_to{envelope.from, envelope.owed, envelope.default_sender};
  std::string message_id = QueuedMessageId(entry, envelope);
  // The result may come while later messages are on their way (messages in
  // flight); it is recorded then, under the progress number of its own.
  const int index = index_;
  HandOver(sent_to, text, next,
           [this, entry, index, message_id = std::move(message_id),
            envelope = std::move(envelope)](SendResult result) mutable {
             const int current = index_;
             index_ = index;
             TakeResult(entry, message_id, std::move(envelope), result);
             index_ = current;
           });
  AfterHandOver();
}

// The outcome of one message, recorded as soon as its result is known.
void Flush::TakeResult(const QueueEntry& entry, const std::string& message_id,
                       QueueEnvelope envelope, const SendResult& result) {
  if (AllDelivered(result) && MoveAccepted(entry, message_id, result)) {
    return;
  }
  LogSendResult(log_, message_id, entry.id, result);
  TakeOutcome(entry, result, &envelope);
  if (envelope.owed.empty()) {
    Finish(entry, std::move(envelope));
    return;
  }
  KeepWaiting(entry, envelope);
  // A server that cannot be reached now will not be reached for the next
  // message either; the rest of the queue waits without a try each. (The
  // messages already in flight are told by the transport as it closes.)
  if (Unreachable(result) && link_ == Link::kOpen) {
    close_pending_ = true;
    link_ = Link::kDown;
    down_reason_ = result.failure.description;
  }
}

// Hands the message to the transport, with next's envelope where the
// transport takes one ahead. done gets the result: at once, or during a
// later hand-over or Settle where the transport keeps messages in flight
// (a window of them, their results in the order of their replies; a
// message in flight is held by the transport, so text may go once this
// returns).
void Flush::HandOver(const Envelope& sent_to, const MessageText& text,
                     const QueueEntry* next, Transport::SendDone done) {
  // The next envelope may go out before this message's result is known,
  // but its message is only committed to by the next Send, after this
  // result is recorded by Deliver. If that message is not sent after all
  // (its file gone, the link down), the transport never lets the envelope
  // sent ahead deliver anything: it closes the connection under it.
  if (next && transport_->TakesNextEnvelope()) {
    transport_->ExpectNext({next->envelope->from, next->envelope->owed});
  }
  // A large message goes as it is read, never held whole.
  if (text.Size() > Transport::kQueuedMessageLimit) {
    done(transport_->SendText(sent_to, text));
    return;
  }
  transport_->SendQueuedText(sent_to, text, std::move(done));
}

}  // namespace flush
}  // namespace tavrin
