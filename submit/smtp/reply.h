// SMTP replies as a server sends them: the reply reader that turns the bytes
// of a connection into whole replies, with limits on what it holds.
#ifndef TAVRIN_SUBMIT_SMTP_REPLY_H_
#define TAVRIN_SUBMIT_SMTP_REPLY_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

inline constexpr std::size_t kMaxReplyLine = 2048;    // octets, without CR LF
inline constexpr std::size_t kMaxReplyLines = 200;    // lines of one reply
inline constexpr std::size_t kMaxReplyText = 400;     // kept for messages
inline constexpr std::size_t kMaxBuffered = 1 << 20;  // unread octets

struct SmtpReply {
  int code = 0;          // 200..599
  std::string enhanced;  // "4.3.0" when the first line starts with one
  std::string text;      // printable ASCII only, lines joined by a space,
                         // at most kMaxReplyText octets
  std::vector<std::string> lines;  // each line's text (printable ASCII)

  // "451 4.3.0 Try again later": the code and text, for descriptions.
  std::string Quoted() const;
  // 2 for 2xx (done), 3 for 3xx (go on), 4 (not now) or 5 (never).
  int reply_class() const { return code / 100; }
  bool refusal() const { return code >= 400; }
};

// text for these lines: joined by a space, at most kMaxReplyText octets.
std::string JoinedReplyText(const std::vector<std::string>& lines);

// Reads replies from the bytes a server sent. Bytes are handed in as they
// arrive; Next takes one whole reply off the front.
class SmtpReplyReader {
 public:
  enum class Status {
    kNeedMore,   // no whole reply yet
    kReply,      // *reply holds the next reply
    kMalformed,  // not SMTP: a line without a valid code, a line or reply
                 // over the limits, a multi-line reply whose codes differ
  };

  // Takes more bytes; false (and the reader is broken) when more than
  // kMaxBuffered octets would wait unread.
  bool Append(std::string_view bytes);
  Status Next(SmtpReply* reply);
  // Octets received and not yet part of a reply taken by Next.
  std::size_t buffered() const { return buffer_.size() - start_; }
  // How many replies the octets not yet taken hold whole (each up to the
  // line end of its last line), good or not.
  std::size_t WholeReplies() const;
  void Clear();

 private:
  Status TakeLine(std::string_view* line);

  std::string buffer_;
  std::size_t start_ = 0;  // first octet not yet consumed
  bool broken_ = false;
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_SMTP_REPLY_H_
