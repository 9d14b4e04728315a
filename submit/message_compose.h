// Builds the RFC 5322 / MIME message that a transport delivers, with GMime.
#ifndef TAVRIN_SUBMIT_MESSAGE_COMPOSE_H_
#define TAVRIN_SUBMIT_MESSAGE_COMPOSE_H_

#include <ctime>
#include <string>
#include <vector>

#include "submit/address.h"

namespace tavrin {

enum class MessageCharset { kUtf8, kIso2022Jp, kAuto };

// The clock and the source of unique tokens for Date and Message-ID; tests
// install a fixed one.
class MessageClock {
 public:
  virtual ~MessageClock() = default;
  virtual std::time_t Now() = 0;
  // A token unique to this message (for the left side of Message-ID).
  virtual std::string UniqueToken() = 0;
};

// The real clock: the system time, and tokens from the time, the process id,
// a counter and random bytes.
MessageClock& SystemMessageClock();

struct ComposeInput {
  MailAddress from;
  std::vector<MailAddress> to;
  std::string subject;    // UTF-8
  std::string note_text;  // UTF-8, lines separated by CR (LF and CR LF too)
  MessageCharset charset = MessageCharset::kUtf8;
};

// Returns the whole message: From, To (folded), Subject, Date, Message-ID,
// MIME-Version and a text/plain body, every line ending in CR LF and at most
// 998 octets, 7-bit safe. No CR, LF or NUL of the input reaches a header; a
// NUL in the body is dropped. A charset that cannot hold every character
// falls back to UTF-8. Returns an empty string only when memory runs out.
std::string ComposeMessage(const ComposeInput& input, MessageClock& clock);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_MESSAGE_COMPOSE_H_
