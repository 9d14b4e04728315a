// The body's size and octets as they go out, made piece by piece.
#include "submit/smtp/body.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tavrin {
namespace {

// The first CR or LF in [p, end), or end.
const char* FindLineEnd(const char* p, const char* end) {
  while (p < end && *p != '\r' && *p != '\n') ++p;
  return p;
}

// Room past kBufferSize for the few octets put without a check (a stuffing
// dot, a line end, the end-of-data line).
constexpr std::size_t kSlack = 8;

}  // namespace

SmtpBody SmtpBody::Of(const MessageText& text) {
  SmtpBody body;
  body.text = &text;
  if (text.CrLfSevenBit()) {
    body.octets = text.Size();
    return body;
  }
  // Each bare CR or LF gains one octet; a CR at the end of a piece is bare
  // unless the next piece starts with its LF.
  bool after_cr = false;  // the octet before was a CR
  std::uint64_t octets = 0;
  bool eight_bit = false;
  text.WriteTo([&](std::string_view piece) {
    octets += piece.size();
    for (const char ch : piece) {
      const unsigned char c = static_cast<unsigned char>(ch);
      if (after_cr && c != '\n') ++octets;  // the CR before was bare
      if (c == '\n' && !after_cr) ++octets;
      after_cr = c == '\r';
      eight_bit = eight_bit || c >= 0x80;
    }
    return 0;
  });
  if (after_cr) ++octets;
  body.octets = octets;
  body.eight_bit = eight_bit;
  return body;
}

SmtpBodyWriter::SmtpBodyWriter(Mode mode, Flush flush)
    : mode_(mode), flush_(std::move(flush)) {
  buffer_.reserve(kBufferSize + kSlack);
}

bool SmtpBodyWriter::FlushIfFull() {
  if (buffer_.size() < kBufferSize || stopped_) return !stopped_;
  stopped_ = !flush_(buffer_);
  buffer_.clear();
  return !stopped_;
}

void SmtpBodyWriter::Prefix(std::string_view text) {
  while (!text.empty() && FlushIfFull()) {
    const std::size_t take =
        std::min(text.size(), kBufferSize - buffer_.size());
    buffer_.append(text.data(), take);
    text.remove_prefix(take);
  }
}

bool SmtpBodyWriter::Add(std::string_view piece) {
  const char* p = piece.data();
  const char* const end = p + piece.size();
  if (p < end && cr_pending_) {
    // The CR that ended the last piece, with this piece's LF if it has one.
    cr_pending_ = false;
    if (*p == '\n') ++p;
    buffer_.append("\r\n");
    body_octets_ += 2;
    line_start_ = true;
  }
  while (p < end && FlushIfFull()) {
    const char* stop = FindLineEnd(p, end);
    if (stop > p) {
      if (line_start_ && mode_ == Mode::kDotStuffed && *p == '.') {
        buffer_.push_back('.');
      }
      line_start_ = false;
      // The run up to the line end, a buffer's room at a time.
      while (p < stop && FlushIfFull()) {
        const std::size_t take =
            std::min<std::size_t>(stop - p, kBufferSize - buffer_.size());
        buffer_.append(p, take);
        body_octets_ += take;
        p += take;
      }
      continue;
    }
    if (*p == '\r' && p + 1 == end) {
      cr_pending_ = true;  // the next piece says whether its LF follows
      break;
    }
    p += (*p == '\r' && p[1] == '\n') ? 2 : 1;
    buffer_.append("\r\n");
    body_octets_ += 2;
    line_start_ = true;
  }
  return FlushIfFull();
}

bool SmtpBodyWriter::Finish(std::string* rest) {
  if (cr_pending_) {
    cr_pending_ = false;
    buffer_.append("\r\n");
    body_octets_ += 2;
    line_start_ = true;
  }
  if (mode_ == Mode::kDotStuffed) {
    if (!line_start_) buffer_.append("\r\n");
    buffer_.append(".\r\n");
  }
  if (stopped_) return false;
  *rest = std::move(buffer_);
  buffer_.clear();
  return true;
}

}  // namespace tavrin
