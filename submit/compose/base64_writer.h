// The base64 form of a message body, written in one pass with lines of 76
// characters.
#ifndef TAVRIN_SUBMIT_COMPOSE_BASE64_WRITER_H_
#define TAVRIN_SUBMIT_COMPOSE_BASE64_WRITER_H_

#include <cstddef>
#include <memory>

#include "common/message_text.h"

namespace tavrin {

// Writes octets given a piece at a time in base64, 76 characters and CR LF
// (or LF alone, with lf_only) to a line, gathering the lines in a buffer
// that goes to write whenever it fills.
class Base64Writer {
 public:
  Base64Writer(const PieceWriter& write, bool lf_only);

  // False once a write has failed; error() says why.
  bool Add(const char* data, std::size_t size);

  // Writes the last line and what the buffer still holds; returns 0 or the
  // error of the write that failed.
  int Finish();

  int error() const { return error_; }

  // The octets that size octets of input become.
  static std::size_t EncodedSize(std::size_t size) {
    return (size + 2) / 3 * 4 + (size + kLineInput - 1) / kLineInput * 2;
  }

 private:
  static constexpr std::size_t kLineInput = 57;  // 76 characters of output
  static constexpr std::size_t kLineOutput = 78;
  static constexpr std::size_t kBuffer = kLineOutput * 840;  // about 64 KiB

  void Flush();

  // One line of at most kLineInput octets; only the very last one can be
  // short, so only its last group can need padding.
  void Line(const char* data, std::size_t size);

  const PieceWriter& write_;
  std::unique_ptr<char[]> buffer_;
  const bool lf_only_;
  const bool ssse3_;  // whole lines are encoded with SSSE3
  std::size_t used_ = 0;
  char carry_[kLineInput];
  std::size_t carried_ = 0;
  int error_ = 0;
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_COMPOSE_BASE64_WRITER_H_
