// The envelope of a message waiting in the outbox queue: who sends it, who
// is still owed it, and what its delivery attempts gave. It is kept in a
// file of its own beside the message, never in the headers that leave.
#ifndef TAVRIN_SUBMIT_QUEUE_QUEUE_ENVELOPE_H_
#define TAVRIN_SUBMIT_QUEUE_QUEUE_ENVELOPE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct QueueEnvelope {
  std::string from;                    // envelope sender (addr-spec)
  bool default_sender = false;         // from is the default, not the
                                       // profile's (Envelope::default_sender)
  std::vector<std::string> owed;       // recipients still to be served
  std::vector<std::string> delivered;  // accepted so far, never sent again
  std::vector<std::string> refused;    // refused for good, never retried
  std::int64_t queued = 0;             // first queued, seconds since 1970
  int attempts = 0;                    // delivery attempts so far
  std::int64_t last_attempt = 0;       // 0: never tried
  std::int64_t next_attempt = 0;       // due from then on; 0: at once
  std::string last_reply;              // what the last attempt was told
  std::string reason;                  // why it failed for good (failed/)
  bool reported = false;               // a flush has told the user (failed/)
  // The message's Message-ID as it was queued (empty: it has none), for the
  // delivery log without opening the message; nullopt in an envelope
  // written before it was kept.
  std::optional<std::string> message_id;
};

// The text of an envelope file: "tavrin-queue 1", then one "key=value"
// line per field and one per address. Control characters in values become
// "?", so a value can never start a line of its own.
std::string FormatQueueEnvelope(const QueueEnvelope& envelope);

// Parses an envelope file. Returns nullopt when the text does not start
// with the format line, lacks the sender line or the queued time, or holds
// a number that does not parse or lies out of range (a time before 1970 or
// after 9999, more than a million attempts). Unknown keys are ignored, so a
// later version can add some.
std::optional<QueueEnvelope> ParseQueueEnvelope(std::string_view text);

// Seconds to wait after the given number of attempts that the server
// deferred: a minute after the first (the first retry comes soon), then 5
// minutes, doubling each time, at most kLongestRetryDelay.
std::int64_t RetryDelay(int attempts);
inline constexpr std::int64_t kLongestRetryDelay = 3600;
// Seconds to wait after an attempt that could not reach the server at all:
// none, so every flush (the retry timer's, each minute) tries again and
// the mail goes within a minute of the server's return; while it is away
// each flush costs one connection attempt, not one a message.
inline constexpr std::int64_t kUnreachableRetryDelay = 0;

// When the message of envelope is due, at now: its next attempt, but never
// later than the longest retry delay from now (after the clock went back, a
// next attempt far ahead would hold the message for the whole jump).
std::int64_t DueTime(const QueueEnvelope& envelope, std::int64_t now);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_QUEUE_ENVELOPE_H_
