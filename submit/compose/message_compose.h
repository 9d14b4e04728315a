// Builds the RFC 5322 / MIME message that a transport delivers, with GMime.
#ifndef TAVRIN_SUBMIT_COMPOSE_MESSAGE_COMPOSE_H_
#define TAVRIN_SUBMIT_COMPOSE_MESSAGE_COMPOSE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/line_text.h"
#include "common/message_text.h"
#include "submit/address/address.h"
#include "submit/compose/message_clock.h"

namespace tavrin {

enum class MessageCharset { kUtf8, kIso2022Jp, kAuto };

struct ComposeInput {
  MailAddress from;
  std::vector<MailAddress> to;
  std::string subject;    // UTF-8
  LineText note_text;     // UTF-8
  MessageCharset charset = MessageCharset::kUtf8;
};

// Returns the whole message: From, To (folded), Subject, Date, Message-ID,
// MIME-Version and a text/plain body, every line ending in CR LF and at most
// 998 octets, 7-bit safe. No CR, LF or NUL of the input reaches a header; a
// NUL in the body is dropped. A charset that cannot hold every character
// falls back to UTF-8. Returns an empty string only when memory runs out.
std::string ComposeMessage(const ComposeInput& input, MessageClock& clock);

// Composes the messages of a run that share sender, subject and body: what
// they share (the fixed headers and the body in its transfer encoding) is
// made once, and each message adds only its To, Date and Message-ID. Each
// message is the one ComposeMessage makes of the same input and clock.
class MessageComposer {
 public:
  // note_text is as in ComposeInput; it is not copied, so it must stay
  // unchanged while the composer and its messages live. Throws
  // std::bad_alloc when memory runs out.
  MessageComposer(const MailAddress& from, std::string subject,
                  const LineText& note_text, MessageCharset charset);
  // A note text made for the call would be gone before the composer.
  MessageComposer(const MailAddress& from, std::string subject,
                  LineText&& note_text, MessageCharset charset) = delete;
  ~MessageComposer();
  MessageComposer(const MessageComposer&) = delete;
  MessageComposer& operator=(const MessageComposer&) = delete;

  // Whether the composer was made for this sender and charset.
  bool MadeFor(const MailAddress& from, MessageCharset charset) const;

  // The message to `to`, stamped by clock; it refers to the composer, which
  // must outlive it. Throws std::bad_alloc when memory runs out.
  std::unique_ptr<MessageText> Compose(const std::vector<MailAddress>& to,
                                       MessageClock& clock);

  struct Shared;  // what the messages of one charset share

 private:
  MailAddress from_;
  std::string subject_;
  const LineText& note_;
  MessageCharset charset_;
  // Made when first needed: the ISO-2022-JP form (when asked for and
  // possible) and the UTF-8 form, to which a message falls back.
  std::unique_ptr<Shared> iso_2022_jp_;
  std::unique_ptr<Shared> utf8_;
  bool iso_2022_jp_failed_ = false;
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_COMPOSE_MESSAGE_COMPOSE_H_
