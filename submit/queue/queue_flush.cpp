#include "submit/queue/queue_flush.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/glossary.h"
#include "common/report.h"
#include "common/text.h"
#include "submit/queue/flush_run.h"

namespace tavrin {
namespace {

std::string LifetimeText(long seconds) {
  if (seconds % 86400 == 0) return std::to_string(seconds / 86400) + " 日";
  if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + " 時間";
  if (seconds % 60 == 0) return std::to_string(seconds / 60) + " 分";
  return std::to_string(seconds) + " 秒";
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

}  // namespace

namespace flush {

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
  if (options_.due_only) {
    // The timer's idle run: the index's first line can tell that nothing
    // is due, without a listing of the queue.
    if (const std::optional<std::int64_t> waiting =
            DueIndex::NoneDue(folders_.outbox, options_.now, queue_.lifetime)) {
      summary_.not_due = static_cast<int>(*waiting);
      ReportEarlierFailures();
      sweeper_.PruneToKeep();
      return summary_;
    }
    due_index_.Load(folders_.outbox);
  }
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
  // The envelopes of the messages moved are gone before queue/ is synced.
  sweeper_.Drain();
  CommitBook();
  SaveUnreachable();
  // After the moves are durable: sent/ keeps a bounded history (most of
  // the copies beyond it went while the flush was sending).
  sweeper_.PruneToKeep();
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

}  // namespace flush

FlushSummary FlushQueue(const std::string& outbox, const QueueOptions& queue,
                        const FlushTransportFactory& make,
                        const FlushOptions& options) {
  return flush::Flush(outbox, queue, make, options).Run();
}

}  // namespace tavrin
