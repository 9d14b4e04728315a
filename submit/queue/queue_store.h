// The outbox queue on disk. Messages wait as files of the outbox Maildir
// (new/, or cur/ once a mail reader has seen them); each one's envelope is
// the file queue/<id> of the Maildir root, where id is the message's Maildir
// name without its info suffix. Delivered messages move to the "sent"
// Maildir beside the outbox, given-up ones to "failed" with their envelope.
//
// Every change is a write to a temporary file, made durable (its fsync, or
// one sync of the file system for a batch: common/file_batch.h) before one
// rename, so a crash or a full disk leaves the old state or the new one,
// whole. An envelope is written before its message enters new/, so whoever
// sees a message in new/ also finds its envelope. The tries that reached
// no server are kept apart, one record for the queue (unreachable_record.h),
// and applied to each envelope as it is read.
#ifndef TAVRIN_SUBMIT_QUEUE_QUEUE_STORE_H_
#define TAVRIN_SUBMIT_QUEUE_QUEUE_STORE_H_

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/unique_fd.h"
#include "submit/queue/due_index.h"
#include "submit/queue/queue_envelope.h"
#include "submit/queue/unreachable_record.h"

namespace tavrin {

struct QueueFolders {
  std::string outbox;  // the Maildir where messages wait
  std::string sent;    // beside it: delivered messages
  std::string failed;  // beside it: messages given up on, with the reason
};

// The folders of the queue whose outbox Maildir is outbox.
QueueFolders QueueFoldersOf(const std::string& outbox);

// Why the Maildir maildir (with its tmp/, new/, cur/ and queue/) may not
// hold a queue, in Japanese; empty when it may. A queue folder must belong
// to this user and be writable by nobody else: what another user could
// put there would be sent as this user's mail. Folders that do not exist
// yet (or are no folders) are left to the code that makes and uses them.
std::string CheckQueueFolder(const std::string& maildir);

// What OpenQueueFile returns for a queue file that is no regular file.
inline constexpr int kNotARegularFile = -1;

// Opens a file of the queue (a message, an envelope) for reading, never
// through a symbolic link and never waiting (a FIFO in its place). Returns
// 0 with *fd set, or the errno (kNotARegularFile for a FIFO, a device or a
// folder).
// *st (if given) is set to the file's status.
int OpenQueueFile(const std::string& path, UniqueFd* fd,
                  struct stat* st = nullptr);

// The reason for an error of OpenQueueFile, in Japanese where ours.
std::string QueueFileProblem(int error);

// The id of a message: its Maildir name without the ":2,..." info suffix.
std::string IdOf(const std::string& name);

// Appends the names of the regular files of folder that are not hidden
// (none of the links, FIFOs or folders the queue never makes). Returns 0
// or the errno of opening the folder.
int FilesOf(const std::string& folder, std::vector<std::string>* names);
// The same for a folder open as the descriptor folder (which stays open).
int FilesAt(int folder, std::vector<std::string>* names);

// Creates maildir with tmp/, new/, cur/ and queue/ (mode 0700) where
// missing. Returns 0 or the errno of the step that failed.
int MakeQueueMaildir(const std::string& maildir);

// Replaces the envelope of message id in maildir: written to a temporary
// file of queue/, synced, renamed over the old one. Returns 0 or the errno
// of the failed step; the old envelope is then unchanged.
int WriteEnvelopeFile(const std::string& maildir, const std::string& id,
                      const QueueEnvelope& envelope);

// Removes the envelope of message id; a missing one is no error.
void RemoveEnvelopeFile(const std::string& maildir, const std::string& id);

struct QueueEntry {
  std::string id;    // the Maildir name without the ":2,..." info suffix
  std::string path;  // the message file
  std::optional<QueueEnvelope> envelope;  // nullopt: missing or unreadable
  std::string problem;          // Japanese, says why envelope is nullopt
  std::int64_t written_ns = 0;  // the message file's time, for the order
  // Instead of envelope: its row of the due index, when that was trusted
  // (LoadEnvelope reads the envelope itself).
  std::optional<DueRow> indexed;
  EnvelopeStamp stamp;  // the envelope file read (or indexed)
};

// The messages of maildir's new/ and cur/, each with its envelope, oldest
// first (by first queued time, then by when the message file was written,
// then by id; those without an envelope first). Messages whose id is in
// skip are left out, their envelopes not read (a flush that looks again
// for messages stored while it ran reads only the new ones). Returns 0, or
// the errno when new/ or cur/ cannot be read.
// With index, a message whose envelope the index holds a trusted row for
// gets that row instead of its envelope read. Each envelope read has the
// record of tries that reached no server applied (unreachable_record.h):
// record's, else the one of maildir read here.
int ListQueue(const std::string& maildir, std::vector<QueueEntry>* entries,
              const std::unordered_set<std::string>* skip = nullptr,
              const DueIndex* index = nullptr,
              UnreachableRecord* record = nullptr);

// Reads the envelope of entry (one listed from the index): sets envelope,
// or problem, and clears indexed; record (if given) is applied to it.
void LoadEnvelope(const std::string& maildir, QueueEntry* entry,
                  UnreachableRecord* record = nullptr);

// The header of the message file at path (up to and including the empty
// line that ends it, at most 1 MiB), or empty when it cannot be read: a
// message may be large, its header is not.
std::string ReadMessageHeader(const std::string& path);

// The one-flush-at-a-time lock of a queue: an exclusive flock on the
// queue/ folder. Acquire waits while another process holds it; the lock ends
// with the object (or the process, however it ends).
class QueueLock {
 public:
  int Acquire(const std::string& maildir);  // 0 or the errno

 private:
  UniqueFd fd_;
};

// Moves a delivered message into the sent Maildir's new/ with one rename,
// then drops its envelope. Returns 0 or the errno of the move; the message
// then still waits. The folders are not synced here (a sync per message
// would double the time of a flush): SyncQueueFolders does that a window of
// results at a time (QueueBook). Until then a system crash can undo the
// move, which sends the message again but never loses it.
int MoveToSent(const QueueFolders& folders, const QueueEntry& entry);

// MoveToSent without the envelope's removal, for a caller that removes it
// later (the flush, on threads of its own: SentSweeper). Until then the
// envelope is a leftover of a message in sent, which RemoveOrphanEnvelopes
// removes.
int MoveIntoSent(const QueueFolders& folders, const QueueEntry& entry);

// Moves a message that will not be delivered into the failed Maildir with
// its envelope, reason set: the envelope there first, then the message,
// then the old envelope is dropped (an unreadable one is kept beside the
// new as queue/<id>.unreadable). Returns 0 or the errno of the step that
// failed.
int MoveToFailed(const QueueFolders& folders, const QueueEntry& entry,
                 const QueueEnvelope& envelope);

// Syncs the folders that MoveToSent changed, so its moves survive a system
// crash.
void SyncQueueFolders(const QueueFolders& folders);

// Removes the outbox envelopes whose message is gone: at once when the
// message is in sent or failed (a run ended between that move and the
// envelope's removal), else once nothing touched the envelope for min_age
// seconds (a young one may belong to a message being stored right now).
// Temporary files older than min_age go too.
void RemoveOrphanEnvelopes(const QueueFolders& folders, std::int64_t now,
                           std::int64_t min_age = 3600);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_QUEUE_STORE_H_
