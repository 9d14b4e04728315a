// Fuzzes the envelope files of the outbox queue: any bytes as an envelope
// file; what parses must format to text that parses to the same envelope,
// and that text must hold no control character but its line ends.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "submit/queue/queue_envelope.h"
#include "tests/fuzz/fuzz_check.h"

namespace tavrin {
namespace {

bool Same(const QueueEnvelope& a, const QueueEnvelope& b) {
  return a.from == b.from && a.default_sender == b.default_sender &&
         a.owed == b.owed && a.delivered == b.delivered &&
         a.refused == b.refused && a.queued == b.queued &&
         a.attempts == b.attempts && a.last_attempt == b.last_attempt &&
         a.next_attempt == b.next_attempt && a.last_reply == b.last_reply &&
         a.reason == b.reason && a.reported == b.reported &&
         a.message_id == b.message_id;
}

void CheckEnvelope(const std::string& input) {
  std::optional<QueueEnvelope> parsed = ParseQueueEnvelope(input);
  if (!parsed) return;
  const std::string text = FormatQueueEnvelope(*parsed);
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(c == '\n' || (byte >= 0x20 && byte != 0x7f));
  }
  std::optional<QueueEnvelope> again = ParseQueueEnvelope(text);
  FUZZ_CHECK(again.has_value());
  // Values parsed from the input hold no line end, but may hold other
  // control characters, which formatting replaces: compare the second
  // round.
  FUZZ_CHECK(FormatQueueEnvelope(*again) == text);
  FUZZ_CHECK(Same(*again, *ParseQueueEnvelope(FormatQueueEnvelope(*again))));
  // The first retry comes after a minute, the later ones back off to an
  // hour at most, whatever the envelope says its attempts were.
  FUZZ_CHECK(RetryDelay(parsed->attempts) >= 60 &&
             RetryDelay(parsed->attempts) <= kLongestRetryDelay);
}

}  // namespace
}  // namespace tavrin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::CheckEnvelope(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
