// A message body as the SMTP client sends it: read from its pieces as it
// goes out, its line ends made CR LF (and its lines dot-stuffed for DATA)
// in one buffer of fixed size, so that no copy of the whole body is made.
#ifndef TAVRIN_SUBMIT_SMTP_BODY_H_
#define TAVRIN_SUBMIT_SMTP_BODY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/message_text.h"

namespace tavrin {

// The message the client sends, with what its commands need to know before
// a byte of it goes: its size once every bare CR or LF is CR LF (SIZE= and
// BDAT count that) and whether it has octets over 127 (BODY=8BITMIME).
// text must outlive the body and give the same octets each time it is
// written.
struct SmtpBody {
  const MessageText* text = nullptr;
  std::uint64_t octets = 0;
  bool eight_bit = false;

  // The body of text: its own word where it vouches for CR LF line ends
  // and 7-bit octets (MessageText::CrLfSevenBit), else one pass over it.
  // May throw std::bad_alloc (from text).
  static SmtpBody Of(const MessageText& text);
};

// Takes the body's pieces and writes its octets as they go after DATA
// (kDotStuffed: CR LF line ends, a "." more before every line that starts
// with one, the last line ended, then the end-of-data line) or after BDAT
// (kCrLf: CR LF line ends only), through a buffer of kBufferSize octets:
// each time it is full, flush is called with it. A bare CR, a bare LF and
// CR LF are each one line end, also where a piece ends between the CR and
// its LF.
class SmtpBodyWriter {
 public:
  enum class Mode { kCrLf, kDotStuffed };
  static constexpr std::size_t kBufferSize = 64 * 1024;
  // Returns false to stop the writing.
  using Flush = std::function<bool(std::string_view)>;

  SmtpBodyWriter(Mode mode, Flush flush);

  // Text that goes before the body in the same write (the commands that
  // announce it), not counted in body_octets(). Only before the first Add.
  void Prefix(std::string_view text);
  // Adds a piece of the body; false once a flush has said stop.
  bool Add(std::string_view piece);
  // Ends the body (a CR left over is a line end; with kDotStuffed the last
  // line is ended and the end-of-data line follows) and hands back the
  // octets not yet flushed, which hold the end of the body: the caller
  // writes them (with what may follow them) itself. False when a flush said
  // stop.
  bool Finish(std::string* rest);
  // The body's octets made so far, without the prefix and, with
  // kDotStuffed, the stuffing and the end-of-data line: the count BDAT
  // announces.
  std::uint64_t body_octets() const { return body_octets_; }

 private:
  void Put(char c);
  bool FlushIfFull();

  Mode mode_;
  Flush flush_;
  std::string buffer_;
  bool stopped_ = false;
  bool cr_pending_ = false;
  bool line_start_ = true;
  std::uint64_t body_octets_ = 0;
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_SMTP_BODY_H_
