// Lines of text as the program passes them from the mail file to the
// message: their value is each line followed by one CR. They are held as
// the bytes they were read from, where a line ends in CR, LF or CR LF and the
// last one may have no end, and the CR form is made only as the text is
// used. So a large mail file stays where the kernel keeps it (a read-only
// map of the file) instead of being copied into fresh memory and rewritten.
#ifndef TAVRIN_COMMON_LINE_TEXT_H_
#define TAVRIN_COMMON_LINE_TEXT_H_

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class LineText {
 public:
  // One run of lines: bytes, kept alive by owner.
  struct Piece {
    std::shared_ptr<const void> owner;
    std::string_view bytes;
  };

  LineText() = default;
  // The lines of text, in any of the three line-end forms.
  LineText(std::string text);  // NOLINT: a string is lines too
  LineText(const char* text) : LineText(std::string(text)) {}  // NOLINT
  // The lines of bytes, which owner keeps alive (a file map, a string).
  LineText(std::shared_ptr<const void> owner, std::string_view bytes);

  // Adds the lines of more after these: the value becomes the two values
  // joined, so a last line of these without an end still gets its CR.
  void Append(LineText more);

  // The runs of lines, in order; each run's last line is ended even when
  // its bytes do not end it. No run is empty.
  const std::vector<Piece>& pieces() const { return pieces_; }
  bool empty() const { return pieces_.empty(); }
  // The bytes held (not the length of the CR form).
  std::size_t size() const;

  // The value: every line followed by one CR. May throw std::bad_alloc.
  std::string str() const;

  friend bool operator==(const LineText& text, std::string_view cr_form) {
    return text.str() == cr_form;
  }
  // For test messages: the CR form.
  friend std::ostream& operator<<(std::ostream& out, const LineText& text);

 private:
  std::vector<Piece> pieces_;
};

}  // namespace tavrin

#endif  // TAVRIN_COMMON_LINE_TEXT_H_
