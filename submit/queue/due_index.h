// The flush's index of due times: for each waiting message, what a
// --flush --due needs to pass over it without reading its envelope (when
// it was first queued, when it is due, whether it owes anyone, the message
// file's time), kept in the file due-index of the outbox Maildir. The
// envelope stays the truth: a row counts only while the envelope is the
// very file it was made from (same inode, size, modification and change
// times, the change older than the index by more than a second), so an
// envelope rewritten, replaced or edited since is read again. While the
// queue/ folder itself is unchanged since the index was written (the same
// folder, modification and change times, the change older than the index
// by more than a second) no envelope there was created, replaced or
// removed, so the rows are trusted without a look at each envelope: every
// writer of envelopes puts them in place by a rename into queue/. An
// envelope edited where it lies, by hand, is then not seen until queue/
// changes (any flush that records a result, any message stored).
#ifndef TAVRIN_SUBMIT_QUEUE_DUE_INDEX_H_
#define TAVRIN_SUBMIT_QUEUE_DUE_INDEX_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "submit/queue/queue_envelope.h"

namespace tavrin {

// Which file an envelope was, when it was read.
struct EnvelopeStamp {
  std::int64_t ino = 0, size = 0, mtime_ns = 0, ctime_ns = 0;
  bool operator==(const EnvelopeStamp&) const = default;
};

EnvelopeStamp StampOf(const struct stat& st);

struct DueRow {
  std::int64_t queued = 0;      // the envelope's first queued time
  std::int64_t due = 0;         // DueTime of the envelope
  bool owes = false;            // it owes some recipient
  std::int64_t written_ns = 0;  // the message file's time
  EnvelopeStamp stamp;          // the envelope it was made from
};

// The row of envelope, read from the file stamp says, at now.
DueRow RowOf(const QueueEnvelope& envelope, std::int64_t now,
             std::int64_t written_ns, const EnvelopeStamp& stamp);

class DueIndex {
 public:
  // Reads the index of the outbox Maildir maildir; one missing or not
  // wholly well-formed is empty.
  void Load(const std::string& maildir);
  // The row of message id when stamp (the envelope as it is now) is the
  // file it was made from, else nullptr.
  const DueRow* Trusted(const std::string& id,
                        const EnvelopeStamp& stamp) const;
  // Whether queue (the status of the queue/ folder now) is the folder as it
  // was when the index was written, changed over a second before: then
  // TrustedAsIs may stand for Trusted.
  bool FolderUnchanged(const struct stat& queue) const;
  // The row of message id when the envelope it was made from is unchanged
  // (FolderUnchanged), else nullptr.
  const DueRow* TrustedAsIs(const std::string& id) const;
  // FolderUnchanged for the queue/ folder of maildir as it is now.
  bool QueueUnchanged(const std::string& maildir) const;
  // Whether the index should be written again to serve FolderUnchanged:
  // queue/ of maildir is not the folder it was written with, and its last
  // change is over a second old (an index written now would be trusted).
  bool Outdated(const std::string& maildir) const;
  bool empty() const { return rows_.empty(); }
  // Replaces the index of maildir with rows (a temporary file renamed
  // over it; not synced: a lost index only costs a slower flush).
  static void Save(const std::string& maildir,
                   const std::unordered_map<std::string, DueRow>& rows);
  // Removes the index of maildir.
  static void Remove(const std::string& maildir);

 private:
  std::int64_t written_ns_ = 0;
  EnvelopeStamp folder_;  // queue/ when the index was written
  std::unordered_map<std::string, DueRow> rows_;
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_DUE_INDEX_H_
