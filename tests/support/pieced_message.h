// A message given to a transport or the SMTP body as the pieces it was cut
// into, for the tests of what is written from pieces.
#ifndef TAVRIN_TESTS_SUPPORT_PIECED_MESSAGE_H_
#define TAVRIN_TESTS_SUPPORT_PIECED_MESSAGE_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/message_text.h"

namespace tavrin::testing {

// The pieces in order; after them, when error is not 0, an empty piece and
// then error, as a message that cannot be read to its end.
class PiecedMessage final : public MessageText {
 public:
  explicit PiecedMessage(std::vector<std::string> pieces, int error = 0)
      : pieces_(std::move(pieces)), error_(error) {}

  int WriteTo(const PieceWriter& write) const override {
    for (const std::string& piece : pieces_) {
      if (int error = write(piece)) return error;
    }
    if (error_ == 0) return 0;
    static_cast<void>(write(""));
    return error_;
  }

  std::size_t Size() const override {
    std::size_t size = 0;
    for (const std::string& piece : pieces_) size += piece.size();
    return size;
  }

 private:
  std::vector<std::string> pieces_;
  int error_;
};

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SUPPORT_PIECED_MESSAGE_H_
