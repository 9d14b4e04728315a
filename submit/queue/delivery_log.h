// The delivery log: one line per delivery attempt of one message to one
// recipient, appended to $XDG_STATE_HOME/tavrin/delivery.log, so that "did
// my mail go?" has an answer after the run has ended.
#ifndef TAVRIN_SUBMIT_QUEUE_DELIVERY_LOG_H_
#define TAVRIN_SUBMIT_QUEUE_DELIVERY_LOG_H_

#include <ctime>
#include <string>
#include <string_view>
#include <utility>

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
};

// The log file of one run, opened (and its folder made) at the first line
// and kept open until the object ends.
class DeliveryLog {
 public:
  explicit DeliveryLog(std::string path = DeliveryLogPath())
      : path_(std::move(path)) {}

  // Appends one line: the time of the result (UTC, ISO 8601), the
  // Message-ID, the recipient, the result word (sent, deferred, refused,
  // expired), the reply and the queue id (the message's name in the outbox
  // queue; "-" for a direct send that was not queued), separated by tabs;
  // an empty field is "-", control characters become "?". Each line is one
  // write to a file opened for appending, so concurrent runs never
  // interleave within a line. Returns false when the line could not be
  // written; the delivery stands either way.
  bool Append(std::time_t when, std::string_view message_id,
              std::string_view recipient, DeliveryResult result,
              std::string_view reply, std::string_view queue_id);

 private:
  std::string path_;
  UniqueFd fd_;
};

// The Message-ID field of a message's header (the text between the angle
// brackets, with them), or empty when it has none.
std::string MessageIdOf(std::string_view message);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_DELIVERY_LOG_H_
