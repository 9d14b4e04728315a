// The record of the tries that reached no server: when a flush cannot reach
// the server at all, the try of each message it was to send is written
// once for the whole queue, in the file unreachable of the outbox Maildir,
// instead of into every envelope (a rewrite of 10,000 envelopes each time
// the server is down). For each such message it holds what its envelope
// would say after the try (attempts, the last and next attempt, the last
// reply) and which envelope file it belongs to: the record counts only
// while the envelope is that very file (inode, size, times), so a message
// whose envelope was written since (a later result, --retry) has it folded
// in already or no longer owes it anything. Readers of the queue (the
// listing, the flush, --queue) see envelopes with it applied.
#ifndef TAVRIN_SUBMIT_QUEUE_UNREACHABLE_RECORD_H_
#define TAVRIN_SUBMIT_QUEUE_UNREACHABLE_RECORD_H_

#include <cstdint>
#include <string>
#include <unordered_map>

#include "submit/queue/due_index.h"
#include "submit/queue/queue_envelope.h"

namespace tavrin {

class UnreachableRecord {
 public:
  // Reads the record of the outbox Maildir maildir; one missing or not
  // wholly well-formed holds nothing (its tries are then not counted: they
  // sent nothing, so losing them repeats no delivery).
  void Load(const std::string& maildir);
  // Sets the attempt fields of *envelope (read from the file stamp says)
  // from its row when there is one for that file. Returns whether it did.
  // The row is kept by the next Save either way while it is for stamp.
  bool Apply(const std::string& id, const EnvelopeStamp& stamp,
             QueueEnvelope* envelope);
  // Notes that the envelope file stamp of message id stands (a flush passed
  // over it without reading it): its row is kept by the next Save.
  void Keep(const std::string& id);
  // Sets the row of message id: envelope (read from stamp) after a try that
  // reached no server. False (nothing set) for an id that cannot be a row
  // (one with a space or a control character, placed by hand): its
  // envelope is then rewritten as before.
  bool Set(const std::string& id, const EnvelopeStamp& stamp,
           const QueueEnvelope& envelope);
  // Whether Set was called since Load.
  bool changed() const { return changed_; }
  // Replaces the record of maildir with the rows kept or set since Load
  // (no file when there are none): written to a temporary file, synced,
  // renamed over the old one. Returns 0 or the errno.
  int Save(const std::string& maildir);

 private:
  struct Row {
    EnvelopeStamp stamp;
    int attempts = 0;
    std::int64_t last_attempt = 0, next_attempt = 0;
    std::string last_reply;
    bool kept = false;
  };
  std::unordered_map<std::string, Row> rows_;
  bool changed_ = false;
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_UNREACHABLE_RECORD_H_
