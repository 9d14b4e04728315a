// Builds the RFC 5322 / MIME message that a transport delivers, with GMime.
#ifndef TAVRIN_SUBMIT_COMPOSE_MESSAGE_COMPOSE_H_
#define TAVRIN_SUBMIT_COMPOSE_MESSAGE_COMPOSE_H_

#include <string>
#include <vector>

#include "submit/address/address.h"
#include "submit/compose/message_clock.h"

namespace tavrin {

enum class MessageCharset { kUtf8, kIso2022Jp, kAuto };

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

#endif  // TAVRIN_SUBMIT_COMPOSE_MESSAGE_COMPOSE_H_
