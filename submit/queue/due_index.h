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
//
// The index also says when it covers the whole queue: every message of new/
// and cur/ had a row, each owing someone, when it was written, with the
// folders' times then and the earliest due and first queued times. While
// new/, cur/ and queue/ are all as it left them, the timer's --due flush
// learns from that first line alone that nothing is due, without listing
// a folder or reading a row.
#ifndef TAVRIN_SUBMIT_QUEUE_DUE_INDEX_H_
#define TAVRIN_SUBMIT_QUEUE_DUE_INDEX_H_

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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
  // Whether the index should be written again to serve FolderUnchanged
  // and NoneDue: queue/, new/ or cur/ of maildir is not the folder it was
  // written with, and its last change is over a second old (an index
  // written now would be trusted).
  bool Outdated(const std::string& maildir) const;
  // From the first line of maildir's index alone: the number of messages
  // waiting when the index covers the whole queue, new/, cur/ and queue/
  // are as it left them, and none of its messages is due or past lifetime
  // (seconds since first queued) at now; else nullopt (list the queue).
  static std::optional<std::int64_t> NoneDue(const std::string& maildir,
                                             std::int64_t now,
                                             std::int64_t lifetime);
  bool empty() const { return rows_.empty(); }
  // Replaces the index of maildir with rows (a temporary file renamed
  // over it; not synced: a lost index only costs a slower flush). It is
  // marked as covering the queue when new/ and cur/ hold exactly the
  // messages of rows, each owing someone, by a listing between two looks
  // at the folders that found them unchanged.
  static void Save(const std::string& maildir,
                   const std::unordered_map<std::string, DueRow>& rows);
  // Removes the index of maildir.
  static void Remove(const std::string& maildir);

 private:
  // The index's first line: when it was written, the folders then, and
  // what NoneDue needs.
  struct Head {
    std::int64_t written_ns = 0;
    EnvelopeStamp queue, new_folder, cur_folder;
    bool whole = false;  // covers the whole queue
    std::int64_t count = 0, first_due = 0, first_queued = 0;
    std::int64_t rows_bytes = 0;  // of the lines after the first
  };
  // Parses the first line of text into head and takes it off text.
  static bool ParseHead(std::string_view* text, Head* head);
  static std::string HeadLine(const Head& head);
  // The folders a head records, each with its name under the Maildir.
  static std::array<std::pair<const char*, const EnvelopeStamp*>, 3> Folders(
      const Head& head);
  // Whether folder (a status now) is the one stamp recorded, changed over
  // a second before the index was written at written_ns.
  static bool Same(const struct stat& folder, const EnvelopeStamp& stamp,
                   std::int64_t written_ns);

  Head head_;
  std::unordered_map<std::string, DueRow> rows_;
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_DUE_INDEX_H_
