#include "submit/queue/queue_edit.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "common/file_writer.h"
#include "common/glossary.h"
#include "common/printable.h"
#include "common/read_file.h"
#include "common/report.h"
#include "submit/queue/delivery_log.h"

namespace tavrin {
namespace {

std::string EnvelopePath(const std::string& maildir, const std::string& id) {
  return maildir + "/queue/" + id;
}

// Moves file to target: one rename, or across file systems a synced copy
// put in place before the original goes.
int MoveFile(const std::string& file, const std::string& target) {
  FileSystem& files = Files();
  const int error = files.Rename(file, target);
  if (error != EXDEV) return error;
  const FileContent read =
      ReadWholeFile(file, SIZE_MAX, FileSource::kRegularFile);
  if (!read.ok()) return read.error ? read.error : EIO;
  if (int e = ReplaceFile(target, read.text, 0600).error) return e;
  files.Remove(file);
  return 0;
}

// The entry of maildir's listing whose id is id, or nullptr.
const QueueEntry* Find(const std::vector<QueueEntry>& entries,
                       const std::string& id) {
  for (const QueueEntry& entry : entries) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

void Say(std::FILE* out, const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), out);
}

// One log line per recipient (one with none when there are none).
void Log(DeliveryLog& log, const QueueEntry& entry,
         const std::vector<std::string>& recipients, DeliveryResult result,
         const std::string& reply) {
  const std::string message_id = MessageIdOf(ReadMessageHeader(entry.path));
  const std::time_t now = std::time(nullptr);
  if (recipients.empty()) {
    log.Append(now, message_id, "", result, reply, entry.id);
  }
  for (const std::string& to : recipients) {
    log.Append(now, message_id, to, result, reply, entry.id);
  }
}

std::vector<std::string> Unsent(const QueueEntry& entry) {
  if (!entry.envelope) return {};
  std::vector<std::string> unsent = entry.envelope->owed;
  unsent.insert(unsent.end(), entry.envelope->refused.begin(),
                entry.envelope->refused.end());
  return unsent;
}

// The queue's folders checked, locked and listed, as a flush finds them.
class LockedQueue {
 public:
  explicit LockedQueue(const std::string& outbox)
      : folders_(QueueFoldersOf(outbox)) {}

  // False, having said why, when the queue cannot be used.
  bool Open() {
    for (const std::string* maildir : {&folders_.outbox, &folders_.failed}) {
      const std::string problem = CheckQueueFolder(*maildir);
      if (problem.empty()) continue;
      ReportNotice(problem);
      return false;
    }
    if (int error = lock_.Acquire(folders_.outbox)) {
      ReportNotice("送信箱 " + folders_.outbox + " のキューを開けません (" +
                   glossary::SystemErrorText(error) + ")。");
      return false;
    }
    for (auto [maildir, entries] : {std::pair{&folders_.outbox, &waiting_},
                                    std::pair{&folders_.failed, &failed_}}) {
      if (int error = ListQueue(*maildir, entries)) {
        ReportNotice(*maildir + " を読めません (" +
                     glossary::SystemErrorText(error) + ")。");
        return false;
      }
    }
    return true;
  }

  // Open for an edit named by an id: false, with summary saying why, when
  // the id is no id (id_ok false; then nothing is opened) or the queue
  // cannot be used.
  bool OpenFor(bool id_ok, QueueEditSummary* summary) {
    if (!id_ok) {
      summary->not_found = true;
      return false;
    }
    if (!Open()) {
      summary->queue_unreadable = true;
      return false;
    }
    return true;
  }

  const QueueFolders& folders() const { return folders_; }
  const std::vector<QueueEntry>& waiting() const { return waiting_; }
  const std::vector<QueueEntry>& failed() const { return failed_; }

 private:
  QueueFolders folders_;
  QueueLock lock_;
  std::vector<QueueEntry> waiting_, failed_;
};

std::string NoSuchId(const std::string& id, const QueueFolders& folders) {
  return "メール " + Printable(id) + " は送信箱のキューにも " + folders.failed +
         " にもありません。ID は tavrin --queue で表示できます。";
}

// Whether id may be looked up at all; says why not.
bool CheckId(const std::string& id) {
  if (LooksLikeQueueId(id)) return true;
  ReportNotice("「" + Printable(id) +
               "」はキューのメールの ID ではありません。ID は tavrin --queue "
               "で表示できます。");
  return false;
}

void RetryOne(const LockedQueue& queue, const QueueEntry& entry,
              std::int64_t now, DeliveryLog& log, std::FILE* out,
              QueueEditSummary* summary) {
  const std::string id = Printable(entry.id);
  // A copy that waits already (a move across file systems cut short) is
  // never replaced by the failed one.
  if (Find(queue.waiting(), entry.id)) {
    ReportNotice("メール " + id +
                 " は送信箱のキューでも送信を待っているため、送り直しません。");
    summary->not_done = true;
    return;
  }
  if (!entry.envelope || Unsent(entry).empty()) {
    ReportNotice("メール " + id +
                 " は宛先の記録がないため、送り直せません。要らなければ "
                 "tavrin --drop " +
                 id + " で削除できます。");
    summary->not_done = true;
    return;
  }
  const QueueEnvelope envelope = RetriedEnvelope(*entry.envelope, now);
  if (int error = MoveBackFromFailed(queue.folders(), entry, envelope)) {
    ReportNotice("メール " + id + " を送信箱に戻せません (" +
                 glossary::SystemErrorText(error) + ")。");
    summary->not_done = true;
    return;
  }
  ++summary->done;
  // The message is in new/ now; its header is read from there.
  QueueEntry moved = entry;
  moved.path = queue.folders().outbox + "/new/" + entry.id;
  Log(log, moved, envelope.owed, DeliveryResult::kRetried, "tavrin --retry");
  Say(out, "メール " + id +
               " を送信箱に戻しました。次の tavrin --flush で送信します。");
}

}  // namespace

bool LooksLikeQueueId(const std::string& text) {
  if (text.empty() || text.size() > 255 || text[0] == '.') return false;
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '/' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

QueueEnvelope RetriedEnvelope(const QueueEnvelope& failed, std::int64_t now) {
  QueueEnvelope envelope = failed;
  envelope.owed.insert(envelope.owed.end(), envelope.refused.begin(),
                       envelope.refused.end());
  envelope.refused.clear();
  envelope.queued = now;
  envelope.attempts = 0;
  envelope.next_attempt = 0;
  envelope.reason.clear();
  envelope.reported = false;
  return envelope;
}

int MoveBackFromFailed(const QueueFolders& folders, const QueueEntry& entry,
                       const QueueEnvelope& envelope) {
  if (int error = MakeQueueMaildir(folders.outbox)) return error;
  // The envelope first: whoever finds the message in new/ finds it too.
  if (int error = WriteEnvelopeFile(folders.outbox, entry.id, envelope)) {
    return error;
  }
  FileSystem& files = Files();
  if (int error = MoveFile(entry.path, folders.outbox + "/new/" + entry.id)) {
    RemoveEnvelopeFile(folders.outbox, entry.id);
    return error;
  }
  files.SyncFolder(folders.outbox + "/new");
  files.SyncFolder(ParentFolder(entry.path));
  // What is left in failed is only its envelope: no listing shows it, and
  // a later move to failed writes it anew.
  files.Remove(EnvelopePath(folders.failed, entry.id));
  files.Remove(EnvelopePath(folders.failed, entry.id) + ".unreadable");
  files.SyncFolder(folders.failed + "/queue");
  return 0;
}

int RemoveQueued(const std::string& maildir, const QueueEntry& entry) {
  FileSystem& files = Files();
  // The message before its envelope: a crash between the two leaves an
  // envelope without a message, which the flush clears, never a message
  // without its envelope, which it would move to failed.
  if (int error = files.Remove(entry.path)) return error;
  files.SyncFolder(ParentFolder(entry.path));
  files.Remove(EnvelopePath(maildir, entry.id));
  files.Remove(EnvelopePath(maildir, entry.id) + ".unreadable");
  files.SyncFolder(maildir + "/queue");
  return 0;
}

QueueEditSummary RetryFailedMessages(const std::string& outbox,
                                     const std::string& id, std::int64_t now,
                                     std::FILE* out) {
  QueueEditSummary summary;
  LockedQueue queue(outbox);
  if (!queue.OpenFor(id == "all" || CheckId(id), &summary)) return summary;
  DeliveryLog log;
  if (id == "all") {
    for (const QueueEntry& entry : queue.failed()) {
      RetryOne(queue, entry, now, log, out, &summary);
    }
    if (queue.failed().empty())
      Say(out, "送信できなかったメールはありません。");
    return summary;
  }
  const QueueEntry* entry = Find(queue.failed(), id);
  if (entry && !Find(queue.waiting(), id)) {
    RetryOne(queue, *entry, now, log, out, &summary);
    return summary;
  }
  summary.not_found = true;
  if (Find(queue.waiting(), id)) {
    ReportNotice("メール " + Printable(id) +
                 " は送信を待っているメールで、送信できなかったメールでは"
                 "ないため、そのままにします。すぐに送信するには tavrin "
                 "--flush を実行してください。");
  } else {
    ReportNotice(NoSuchId(id, queue.folders()));
  }
  return summary;
}

QueueEditSummary DropMessage(const std::string& outbox, const std::string& id,
                             std::FILE* out) {
  QueueEditSummary summary;
  LockedQueue queue(outbox);
  if (!queue.OpenFor(CheckId(id), &summary)) return summary;
  const QueueEntry* entry = Find(queue.waiting(), id);
  const bool failed = !entry;
  const std::string& maildir =
      failed ? queue.folders().failed : queue.folders().outbox;
  if (failed) entry = Find(queue.failed(), id);
  if (!entry) {
    summary.not_found = true;
    ReportNotice(NoSuchId(id, queue.folders()));
    return summary;
  }
  // Logged first: the header is read from the message about to go.
  const std::string message_id = MessageIdOf(ReadMessageHeader(entry->path));
  if (int error = RemoveQueued(maildir, *entry)) {
    ReportNotice("メール " + Printable(id) + " を削除できません (" +
                 glossary::SystemErrorText(error) + ")。");
    summary.not_done = true;
    return summary;
  }
  ++summary.done;
  DeliveryLog log;
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> to = Unsent(*entry);
  if (to.empty()) to.push_back("");
  for (const std::string& address : to) {
    log.Append(now, message_id, address, DeliveryResult::kDropped,
               "tavrin --drop", entry->id);
  }
  Say(out, (failed ? "送信できなかったメール " : "送信を待つメール ") +
               Printable(id) + " を削除しました。");
  return summary;
}

}  // namespace tavrin
