// The delivery log: one line per delivery attempt of one message to one
// recipient (and per recipient of a message stored in the outbox, retried
// or dropped by hand), appended to $XDG_STATE_HOME/tavrin/delivery.log, so
// that "did my mail go?" has an answer after the run has ended. The log
// rotates at a size, keeping a few older files.
#ifndef TAVRIN_SUBMIT_QUEUE_DELIVERY_LOG_H_
#define TAVRIN_SUBMIT_QUEUE_DELIVERY_LOG_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/message_text.h"
#include "common/unique_fd.h"

namespace tavrin {

// $XDG_STATE_HOME/tavrin/delivery.log, default
// ~/.local/state/tavrin/delivery.log.
std::string DeliveryLogPath();

// What became of one recipient in one attempt.
enum class DeliveryResult {
  kSent,      // the server or program accepted it
  kDeferred,  // failed for now; the message waits in the queue
  kRefused,   // refused for good
  kExpired,   // waited longer than the queue lifetime; moved to failed
  kStored,    // stored in the outbox (transport=outbox); not sent yet
  kRetried,   // moved from failed back into the queue (tavrin --retry)
  kDropped,   // removed from the queue or failed (tavrin --drop)
};

// Where the log rotates: when a run's first line would take the file past
// limit bytes, delivery.log becomes delivery.log.1 (.1 becomes .2, and so
// on; the oldest beyond keep goes) and a new delivery.log is begun. The
// lines of one run stay in one file, however many, so a file passes the
// limit by at most what one run writes.
struct DeliveryLogLimits {
  std::int64_t limit = std::int64_t{1} << 20;
  int keep = 3;
};

// The log file of one run, opened (and its folder made) at the first line
// and kept open until the object ends.
class DeliveryLog {
 public:
  explicit DeliveryLog(std::string path = DeliveryLogPath(),
                       DeliveryLogLimits limits = {})
      : path_(std::move(path)), limits_(limits) {}
  // Writes the lines still held (Hold).
  ~DeliveryLog() { static_cast<void>(WriteHeld()); }
  DeliveryLog(const DeliveryLog&) = delete;
  DeliveryLog& operator=(const DeliveryLog&) = delete;

  // Appends one line: the time of the result (UTC, ISO 8601), the
  // Message-ID, the recipient, the result word (sent, deferred, refused,
  // expired), the reply and the queue id (the message's name in the outbox
  // queue; "-" for a direct send that was not queued), separated by tabs;
  // an empty field is "-", control characters become "?". Each line is one
  // write to a file opened for appending, made under an exclusive flock of
  // the log's folder, as is the rotation: concurrent runs never interleave
  // within a line, and none writes into a file that another has rotated
  // away. Returns false when the line could not be written; the delivery
  // stands either way.
  bool Append(std::time_t when, std::string_view message_id,
              std::string_view recipient, DeliveryResult result,
              std::string_view reply, std::string_view queue_id);
  // From now on Append keeps its lines until WriteHeld (or the end of the
  // object, or 256 KiB of them), which appends them with one write under
  // one lock: a run that logs many results (a flush) pays for the lock
  // once per batch, not once per line. The caller writes them when its
  // results are made durable, so the log never runs far behind them.
  void Hold() { holding_ = true; }
  // Appends the lines held; false when they could not be written.
  bool WriteHeld();

 private:
  bool OpenFolder();
  bool OpenCurrent();
  void RotateIfFull(std::size_t adding);
  bool Write(const std::string& lines);

  std::string path_;
  DeliveryLogLimits limits_;
  UniqueFd folder_;
  UniqueFd fd_;
  bool rotation_checked_ = false;
  bool holding_ = false;
  std::string held_;
};

// The Message-ID field of a message's header (the text between the angle
// brackets, with them), or empty when it has none.
std::string MessageIdOf(std::string_view message);
// The same for a message handed over in pieces: only its header (up to the
// blank line, at most 1 MiB of it) is walked, never the body.
std::string MessageIdOfText(const MessageText& message);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_DELIVERY_LOG_H_
