// The results a flush records, made durable together: envelope rewrites
// written at once and put in place by the next Commit (one sync of their
// data, the renames, the folder synced), which also syncs the folders that
// the moves to sent changed. The flush commits every kBookWindow results or
// kBookMillis milliseconds and before it reports, so a flush killed (or a
// system crash) in the middle can lose at most the record of the results
// since the last Commit: those messages are sent again, none is lost. The
// record of a try that reached no server counts in no window (a flush with
// the server down syncs once).
#ifndef TAVRIN_SUBMIT_QUEUE_QUEUE_BOOK_H_
#define TAVRIN_SUBMIT_QUEUE_QUEUE_BOOK_H_

#include <chrono>
#include <string>
#include <vector>

#include "common/file_batch.h"
#include "submit/queue/queue_envelope.h"
#include "submit/queue/queue_store.h"

namespace tavrin {

// At most this many results wait for a Commit ...
inline constexpr int kBookWindow = 100;
// ... and none waits longer than this.
inline constexpr int kBookMillis = 1000;

class QueueBook {
 public:
  explicit QueueBook(const QueueFolders& folders) : folders_(folders) {}

  // Writes envelope as the new envelope of message id of the outbox, to be
  // put in place by the next Commit. Returns 0 or the errno (then the old
  // envelope stands, and nothing of the new one is left). Only a record
  // after a send counts in the window (sent): losing the record of a try
  // that never reached the server repeats nothing.
  int Rewrite(const std::string& id, const QueueEnvelope& envelope, bool sent);
  // Counts a result recorded some other way (a move to sent) in the window.
  void Count();
  // Whether the window is full or its time is up.
  bool Due() const;
  // Puts every rewritten envelope in place and makes it and the moves
  // durable. Returns how many rewrites could not be put in place (their
  // old envelopes stand) and sets *error to the errno of the first failure.
  int Commit(int* error);

 private:
  const QueueFolders folders_;
  FileBatch batch_;
  bool open_ = false;
  int group_ = 0;
  int results_ = 0;
  std::chrono::steady_clock::time_point first_;
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_QUEUE_BOOK_H_
