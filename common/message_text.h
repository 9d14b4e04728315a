// A finished message handed from composition to a transport as pieces
// written in order, so that what the messages of a run share is made once
// and a large body is never held whole a second time.
#ifndef TAVRIN_COMMON_MESSAGE_TEXT_H_
#define TAVRIN_COMMON_MESSAGE_TEXT_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tavrin {

// Takes one piece of the message; returns 0 to go on, or an error (an errno
// value) that stops the writing.
using PieceWriter = std::function<int(std::string_view)>;

// Passes pieces on to a writer with each CR LF as LF, also where a piece
// ends between the CR and its LF; a CR that starts no CR LF stays.
class LfEnds {
 public:
  explicit LfEnds(const PieceWriter& write) : write_(write) {}

  int Add(std::string_view piece) {
    if (piece.empty()) return 0;
    if (cr_pending_) {
      cr_pending_ = false;
      if (piece.front() != '\n') {
        if (int error = write_("\r")) return error;
      }
    }
    while (!piece.empty()) {
      const std::size_t cr = piece.find('\r');
      if (cr == std::string_view::npos) return write_(piece);
      if (cr + 1 == piece.size()) {
        cr_pending_ = true;  // the next piece says whether an LF follows
        return cr == 0 ? 0 : write_(piece.substr(0, cr));
      }
      // The run up to the CR, and the CR itself when no LF follows it; the
      // LF that follows starts the next run.
      const std::size_t run = piece[cr + 1] == '\n' ? cr : cr + 1;
      if (run > 0) {
        if (int error = write_(piece.substr(0, run))) return error;
      }
      piece.remove_prefix(cr + 1);
    }
    return 0;
  }

  int Finish() {
    if (!cr_pending_) return 0;
    cr_pending_ = false;
    return write_("\r");
  }

 private:
  const PieceWriter& write_;
  bool cr_pending_ = false;
};

class MessageText {
 public:
  virtual ~MessageText() = default;
  // Calls write with the message's octets in order, CR LF line ends, a
  // piece at a time; stops at the first nonzero result and returns it, or
  // returns 0. May throw std::bad_alloc.
  virtual int WriteTo(const PieceWriter& write) const = 0;
  // The number of octets WriteTo gives.
  virtual std::size_t Size() const = 0;
  // True when the maker vouches that every line WriteTo gives ends in CR LF
  // (no bare CR or LF) and no octet is over 127, as a composed message is:
  // a transport then need not look at every octet to know it.
  virtual bool CrLfSevenBit() const { return false; }
  // As WriteTo, with each CR LF written as LF (for files on this system).
  virtual int WriteLfTo(const PieceWriter& write) const {
    LfEnds lf(write);
    if (int error =
            WriteTo([&](std::string_view piece) { return lf.Add(piece); })) {
      return error;
    }
    return lf.Finish();
  }

  // The whole message in one string. May throw std::bad_alloc.
  std::string ToString() const {
    std::string text;
    text.reserve(Size());
    WriteTo([&](std::string_view piece) {
      text.append(piece);
      return 0;
    });
    return text;
  }
};

// A message that is one string already, borrowed for as long as the view.
class MessageString final : public MessageText {
 public:
  explicit MessageString(std::string_view text) : text_(text) {}
  int WriteTo(const PieceWriter& write) const override {
    return text_.empty() ? 0 : write(text_);
  }
  std::size_t Size() const override { return text_.size(); }

 private:
  std::string_view text_;
};

}  // namespace tavrin

#endif  // TAVRIN_COMMON_MESSAGE_TEXT_H_
