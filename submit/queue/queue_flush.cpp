#include "submit/queue/queue_flush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/glossary.h"
#include "common/report.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "submit/queue/delivery_log.h"
#include "submit/queue/due_index.h"
#include "submit/queue/queue_book.h"
#include "submit/queue/queue_store.h"
#include "submit/queue/queued_message.h"
#include "submit/queue/queueing_transport.h"
#include "submit/transport/transport.h"

namespace tavrin {
namespace {

std::string LifetimeText(long seconds) {
  if (seconds % 86400 == 0) return std::to_string(seconds / 86400) + " 日";
  if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + " 時間";
  if (seconds % 60 == 0) return std::to_string(seconds / 60) + " 分";
  return std::to_string(seconds) + " 秒";
}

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

// The times of a queue's new/ and cur/ folders, and when they were taken.
struct FolderTimes {
  std::int64_t taken_ns = 0;
  std::int64_t changed_ns[2] = {0, 0};  // new/, cur/: ctime (-1: none)
  // Whether a message may have entered or left either folder since this
  // was taken: their change times differ, or the one taken may hide a
  // change in the same clock tick (a second's margin).
  bool ChangedSince(const FolderTimes& before) const {
    for (int i = 0; i < 2; ++i) {
      if (changed_ns[i] != before.changed_ns[i] ||
          before.changed_ns[i] >= before.taken_ns - 1000000000) {
        return true;
      }
    }
    return false;
  }
};

FolderTimes FolderTimesOf(const std::string& maildir) {
  FolderTimes times;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  times.taken_ns =
      static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  const char* subs[2] = {"/new", "/cur"};
  for (int i = 0; i < 2; ++i) {
    struct stat st;
    times.changed_ns[i] =
        ::stat((maildir + subs[i]).c_str(), &st) == 0
            ? static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 +
                  st.st_ctim.tv_nsec
            : -1;
  }
  return times;
}

class Flush {
 public:
  Flush(const std::string& outbox, const QueueOptions& queue,
        const FlushTransportFactory& make, const FlushOptions& options)
      : queue_(queue),
        make_(make),
        options_(options),
        folders_(QueueFoldersOf(outbox)),
        book_(folders_) {}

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

FlushSummary Flush::Run() {
  for (const std::string* maildir :
       {&folders_.outbox, &folders_.sent, &folders_.failed}) {
    const std::string problem = CheckQueueFolder(*maildir);
    if (problem.empty()) continue;
    ReportNotice(problem);
    summary_.queue_unreadable = true;
    return summary_;
  }
  QueueLock lock;
  if (int error = lock.Acquire(folders_.outbox)) {
    ReportNotice("送信箱 " + folders_.outbox + " のキューを開けません (" +
                 glossary::SystemErrorText(error) + ")。");
    summary_.queue_unreadable = true;
    return summary_;
  }
  if (options_.due_only) due_index_.Load(folders_.outbox);
  // Leftover envelopes go, except in a --due flush that finds queue/ as
  // its index left it: the flush before had the same chance (a leftover
  // costs room, never a message), and the timer's idle run stays cheap.
  if (!(options_.due_only && due_index_.QueueUnchanged(folders_.outbox))) {
    RemoveOrphanEnvelopes(folders_, options_.now);
  }
  // The log's lines are written with the records (CommitBook).
  log_.Hold();
  ReportEarlierFailures();
  unreachable_.Load(folders_.outbox);
  // Messages stored while this flush runs are picked up by a new look at
  // the folder, so a send during a flush does not wait for the next one.
  std::unordered_set<std::string> seen;
  for (int round = 0; round < 100; ++round) {
    const FolderTimes looked = FolderTimesOf(folders_.outbox);
    std::vector<QueueEntry> entries;
    // Each envelope is read once: a new look reads only new messages.
    if (int error = ListQueue(
            folders_.outbox, &entries, &seen,
            options_.due_only && !due_index_.empty() ? &due_index_ : nullptr,
            &unreachable_)) {
      ReportNotice("送信箱 " + folders_.outbox + " を読めません (" +
                   glossary::SystemErrorText(error) + ")。");
      summary_.queue_unreadable = true;
      break;
    }
    Index(&entries);
    std::vector<const QueueEntry*> fresh;
    for (const QueueEntry& entry : entries) fresh.push_back(&entry);
    if (fresh.empty()) break;
    total_ += static_cast<int>(fresh.size());
    // Each message goes with the envelope of the next one this round will
    // try, so the transport can send that envelope with the end of this
    // message (one round trip a message over SMTP with PIPELINING).
    std::vector<const QueueEntry*> next(fresh.size(), nullptr);
    for (std::size_t i = fresh.size(); i-- > 1;) {
      next[i - 1] = WillTry(*fresh[i]) ? fresh[i] : next[i];
    }
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      ++index_;
      Handle(*fresh[i], next[i]);
      if (book_.Due()) CommitBook();
    }
    // Every result of the round is in before the folder is looked at
    // again. No message may follow, so the session may end with them; a
    // message found by the next look goes over a new one.
    if (transport_ && link_ == Link::kOpen) {
      transport_->SettleAndEnd();
      AfterHandOver();
    }
    // Where new/ and cur/ are as they were before this look (nothing moved
    // or stored since), a new look would find nothing.
    const bool again = FolderTimesOf(folders_.outbox).ChangedSince(looked);
    if (again) {
      for (const QueueEntry& entry : entries) seen.insert(entry.id);
    }
    // Kept for the due index written at the end.
    if (options_.due_only) listed_.push_back(std::move(entries));
    if (!again) break;
  }
  if (transport_) transport_->Close();
  transport_.reset();
  CommitBook();
  SaveUnreachable();
  // After the moves are durable: sent/ keeps a bounded history.
  PruneSent(folders_, queue_.keep_sent);
  // The index serves the timer's --due runs; a full flush leaves it be (its
  // rows stay checked against the envelopes).
  if (options_.due_only &&
      (index_changed_ || due_index_.Outdated(folders_.outbox))) {
    SaveIndex();
  }
  return summary_;
}

// Messages an unattended flush gave up on are told once more, to the next
// flush run on a terminal.
void Flush::ReportEarlierFailures() {
  if (!options_.terminal) return;
  std::vector<QueueEntry> failed;
  if (ListQueue(folders_.failed, &failed) != 0) return;
  for (const QueueEntry& entry : failed) {
    if (!entry.envelope || entry.envelope->reported) continue;
    QueueEnvelope envelope = *entry.envelope;
    ReportNotice("送信できなかったメール " + entry.id + " を " +
                     folders_.failed + " に移してあります。",
                 envelope.reason);
    envelope.reported = true;
    WriteEnvelopeFile(folders_.failed, entry.id, envelope);
    ++summary_.failed;
  }
}

// Whether a --due flush leaves the message of row alone without reading
// its envelope: not due, not expired, owing someone.
bool Flush::PassOver(const DueRow& row) const {
  return options_.due_only && row.owes &&
         options_.now - row.queued < queue_.lifetime && row.due > options_.now;
}

// Entries just listed: an indexed entry that is not passed over has its
// envelope read after all (then its row is made anew); a message read now
// changes the index.
void Flush::Index(std::vector<QueueEntry>* entries) {
  for (QueueEntry& entry : *entries) {
    if (entry.indexed && !PassOver(*entry.indexed)) {
      LoadEnvelope(folders_.outbox, &entry, &unreachable_);
    }
    if (entry.indexed) {
      unreachable_.Keep(entry.id);
    } else {
      index_changed_ = true;
    }
  }
}

// Writes the due index: a row for each message listed and left waiting as
// it was (passed over, or read and not due), none for one handled.
void Flush::SaveIndex() {
  std::unordered_map<std::string, DueRow> rows;
  for (const std::vector<QueueEntry>& round : listed_) {
    rows.reserve(rows.size() + round.size());
    for (const QueueEntry& entry : round) {
      if (unindexed_.count(entry.id)) continue;
      if (entry.indexed) {
        rows.emplace(entry.id, *entry.indexed);
      } else if (entry.envelope) {
        rows.emplace(entry.id, RowOf(*entry.envelope, options_.now,
                                     entry.written_ns, entry.stamp));
      }
    }
  }
  DueIndex::Save(folders_.outbox, rows);
}

bool Flush::Expired(const QueueEnvelope& envelope) const {
  return options_.now - envelope.queued >= queue_.lifetime;
}

// Whether Handle hands the message to the transport (when it can be opened
// and the message file read): the same tests, in the same order.
bool Flush::WillTry(const QueueEntry& entry) const {
  if (entry.indexed || !entry.envelope) return false;
  const QueueEnvelope& envelope = *entry.envelope;
  if (envelope.owed.empty() || Expired(envelope)) return false;
  return !(options_.due_only && DueTime(envelope, options_.now) > options_.now);
}

// next: the entry after this one that WillTry, if any.
void Flush::Handle(const QueueEntry& entry, const QueueEntry* next) {
  if (entry.indexed) {  // passed over by its row of the due index
    ++summary_.not_due;
    return;
  }
  // Whatever happens to a message that is not passed over changes its
  // envelope or moves it: its row goes, and it is read again next time.
  if (!(entry.envelope && !entry.envelope->owed.empty() &&
        !Expired(*entry.envelope) && options_.due_only &&
        DueTime(*entry.envelope, options_.now) > options_.now)) {
    if (options_.due_only) unindexed_.insert(entry.id);
    index_changed_ = true;
  }
  if (!entry.envelope) {
    QueueEnvelope envelope;
    envelope.queued = options_.now;
    GiveUp(entry, envelope, "キューのファイルを読めません: " + entry.problem);
    return;
  }
  QueueEnvelope envelope = *entry.envelope;
  if (envelope.owed.empty()) {
    Finish(entry, std::move(envelope));
    return;
  }
  if (Expired(envelope)) {
    const std::string message_id = QueuedMessageId(entry, envelope);
    const std::time_t now = std::time(nullptr);
    for (const std::string& to : envelope.owed) {
      log_.Append(now, message_id, to, DeliveryResult::kExpired,
                  envelope.last_reply, entry.id);
    }
    std::string reason = "保存期間 (" + LifetimeText(queue_.lifetime) +
                         ") を過ぎても " + JoinedWithCommas(envelope.owed) +
                         " に送信できませんでした。";
    if (!envelope.last_reply.empty()) {
      reason += "最後の応答: " + envelope.last_reply;
    }
    GiveUp(entry, std::move(envelope), reason);
    return;
  }
  if (options_.due_only && DueTime(envelope, options_.now) > options_.now) {
    ++summary_.not_due;
    return;
  }
  if (!OpenTransport()) {
    if (link_ == Link::kDown) {
      RecordAttempt(entry, std::move(envelope), down_reason_);
    } else {
      ++summary_.waiting;
    }
    return;
  }
  Deliver(entry, std::move(envelope), next);
}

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

// A message the server accepted for every recipient it owed goes to sent
// at once: this rename is the only step between its acceptance and our
// record of it. False when it could not be moved (Deliver then records the
// outcome in its envelope).
bool Flush::MoveAccepted(const QueueEntry& entry, const std::string& message_id,
                         const SendResult& result) {
  if (MoveToSent(folders_, entry) != 0) return false;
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
  if (int error = MoveToSent(folders_, entry)) {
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

}  // namespace

FlushSummary FlushQueue(const std::string& outbox, const QueueOptions& queue,
                        const FlushTransportFactory& make,
                        const FlushOptions& options) {
  return Flush(outbox, queue, make, options).Run();
}

}  // namespace tavrin
