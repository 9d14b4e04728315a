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

class MessageText {
 public:
  virtual ~MessageText() = default;
  // Calls write with the message's octets in order, CR LF line ends, a
  // piece at a time; stops at the first nonzero result and returns it, or
  // returns 0. May throw std::bad_alloc.
  virtual int WriteTo(const PieceWriter& write) const = 0;
  // The number of octets WriteTo gives.
  virtual std::size_t Size() const = 0;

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
