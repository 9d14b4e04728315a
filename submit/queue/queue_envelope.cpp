/*
 * Turns a QueueEnvelope into the text of its file and back, and works out when a deferred message
 * is due again. Formatting and parsing share the format line and the key names, so a key changed
 * on one side must change on the other. Parsing gives a whole envelope or none: one malformed line
 * or out-of-range number rejects the text. The two timing functions use no state beyond their
 * arguments and share the cap kLongestRetryDelay.
 */
#include "submit/queue/queue_envelope.h"

#include <algorithm>
#include <charconv>

namespace tavrin {
namespace {

constexpr std::string_view kFormatLine = "tavrin-queue 1";

void AddLine(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '=';
  for (char c : value) {
    // Without the cast, where char is signed, the bytes of UTF-8 text would be negative, count as
    // below 0x20 and turn into "?".
    unsigned char byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7f ? '?' : c;
  }
  out += '\n';
}

template <typename Number>
bool ParseNumber(std::string_view text, Number* value) {
  if (text.empty()) return false;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), *value);
  // from_chars stops at the first character that is no digit, so "12x" parses as 12; only the end
  // check rejects it. A number too large for the type comes back as an error.
  return error == std::errc() && end == text.data() + text.size();
}

// Times are seconds since 1970 up to the year 9999, attempts at most a
// million (an hour apart, a century): anything beyond is a damaged or
// forged file, and the arithmetic on it could overflow.
constexpr std::int64_t kLatestTime = 253402300799;
constexpr int kMostAttempts = 1000000;

bool ParseTime(std::string_view text, std::int64_t* value) {
  return ParseNumber(text, value) && *value >= 0 && *value <= kLatestTime;
}

}  // namespace

std::string FormatQueueEnvelope(const QueueEnvelope& e) {
  std::string out(kFormatLine);
  out += '\n';
  AddLine(out, "from", e.from);
  if (e.default_sender) AddLine(out, "default_sender", "1");
  for (const std::string& to : e.owed) AddLine(out, "owed", to);
  for (const std::string& to : e.delivered) AddLine(out, "delivered", to);
  for (const std::string& to : e.refused) AddLine(out, "refused", to);
  AddLine(out, "queued", std::to_string(e.queued));
  AddLine(out, "attempts", std::to_string(e.attempts));
  AddLine(out, "last_attempt", std::to_string(e.last_attempt));
  AddLine(out, "next_attempt", std::to_string(e.next_attempt));
  if (!e.last_reply.empty()) AddLine(out, "last_reply", e.last_reply);
  if (!e.reason.empty()) AddLine(out, "reason", e.reason);
  if (e.reported) AddLine(out, "reported", "1");
  // Written even when empty, unlike last_reply and reason: "message_id=" reads back as an empty
  // string (no Message-ID), a missing line as nullopt (not known).
  if (e.message_id) AddLine(out, "message_id", *e.message_id);
  return out;
}

std::optional<QueueEnvelope> ParseQueueEnvelope(std::string_view text) {
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos || text.substr(0, end) != kFormatLine) {
    return std::nullopt;
  }
  QueueEnvelope e;
  bool have_from = false, have_queued = false;
  for (std::size_t pos = end + 1; pos < text.size(); pos = end + 1) {
    end = text.find('\n', pos);
    // A last line without its line end was cut short by a failed write.
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(pos, end - pos);
    // The first "=" splits the line, so a value may hold more of them: "owed=a=b@c" gives the
    // address "a=b@c".
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, equals);
    std::string_view value = line.substr(equals + 1);
    bool ok = true;
    if (key == "from") {
      e.from = value;
      have_from = true;
    } else if (key == "default_sender") {
      e.default_sender = value == "1";
    } else if (key == "owed") {
      e.owed.emplace_back(value);
    } else if (key == "delivered") {
      e.delivered.emplace_back(value);
    } else if (key == "refused") {
      e.refused.emplace_back(value);
    } else if (key == "queued") {
      ok = ParseTime(value, &e.queued);
      have_queued = true;
    } else if (key == "attempts") {
      ok = ParseNumber(value, &e.attempts) && e.attempts >= 0 &&
           e.attempts <= kMostAttempts;
    } else if (key == "last_attempt") {
      ok = ParseTime(value, &e.last_attempt);
    } else if (key == "next_attempt") {
      ok = ParseTime(value, &e.next_attempt);
    } else if (key == "last_reply") {
      e.last_reply = value;
    } else if (key == "reason") {
      e.reason = value;
    } else if (key == "reported") {
      e.reported = value == "1";
    } else if (key == "message_id") {
      e.message_id = std::string(value);
    }
    if (!ok) return std::nullopt;
  }
  if (!have_from || !have_queued) return std::nullopt;
  return e;
}

std::int64_t DueTime(const QueueEnvelope& envelope, std::int64_t now) {
  // With now 1000, a next attempt of 9000 becomes 4600, while 0 stays 0 and is due at once.
  return std::min(envelope.next_attempt, now + kLongestRetryDelay);
}

std::int64_t RetryDelay(int attempts) {
  if (attempts <= 1) return 60;
  std::int64_t delay = 5 * 60;
  // Attempts 2, 3, 4 and 5 give 300, 600, 1200 and 2400; the sixth reaches 4800, which the minimum
  // below cuts to 3600. Stopping at the cap also keeps a large attempt count from overflowing
  // delay.
  for (int i = 2; i < attempts && delay < kLongestRetryDelay; ++i) delay *= 2;
  return std::min(delay, kLongestRetryDelay);
}

}  // namespace tavrin
