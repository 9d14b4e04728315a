// Turns the bytes of a mail or signature file into UTF-8 and splits lines.
#ifndef TAVRIN_MAILFILE_TEXT_DECODE_H_
#define TAVRIN_MAILFILE_TEXT_DECODE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/line_text.h"
#include "mailfile/legacy_threads.h"

namespace tavrin {

// The character set of the current locale (nl_langinfo(CODESET)).
std::string LocaleCodeset();

// Decodes bytes in the given character set into UTF-8. Bytes that are
// ISO-2022-JP (ReadIso2022Jp) are read as such under every locale. Under a
// UTF-8 (or plain ASCII) locale, bytes that are not valid UTF-8 are read as
// UTF-8, CP932 and EUC-JP, and the reading that leaves the fewest bytes
// undecodable wins: UTF-8 on a tie, and CP932 before EUC-JP unless the
// EUC-JP reading is plausibly Japanese text (a quarter of its characters
// beyond ASCII kana); in a file read as CP932 or EUC-JP, a line that is
// valid UTF-8 beyond ASCII (pasted in) is kept as UTF-8. Undecodable bytes
// become U+FFFD. When bad_lines is given it receives the numbers (from 1) of
// the lines that held such bytes. Never fails.
std::string DecodeToUtf8(std::string bytes, const std::string& codeset,
                         std::vector<std::size_t>* bad_lines = nullptr);

// What DecodeToUtf8InPlace finds on its way over text that it leaves where
// it is.
struct InPlaceText {
  std::size_t bom = 0;  // octets of a UTF-8 byte order mark before the text
  // In: where in bytes the lines begin whose shape is wanted (a place right
  // after a line end, or 0). Out: the shape of those lines, when it could
  // be counted on the way (by the vector check).
  std::size_t shape_from = 0;
  std::optional<LineText::Shape> shape;
  // In: whether bytes are a read-only map of a file. Its pages may then be
  // given back to the kernel as they are decoded (they would come back from
  // the file if touched again), so that a large file and its decoded text
  // are not held at once.
  bool mapped = false;
  // Out, for mapped bytes only: where a large file read as CP932, EUC-JP
  // or ISO-2022-JP (under a UTF-8 or ASCII locale, or as ISO-2022-JP under
  // any) is left in its map to be decoded a slice at a time as it is used,
  // its slices (the text returned is then empty): the file and its whole
  // text are never held at once.
  std::optional<SlicedText> sliced;
};

// As DecodeToUtf8, but bytes that are already the decoded text (valid UTF-8
// under a UTF-8 or ASCII locale) are left where they are: nothing is
// returned then, and the text is bytes after its first found.bom octets.
// Otherwise returns the decoded text (empty where found.sliced holds it).
std::optional<std::string> DecodeToUtf8InPlace(
    std::string_view bytes, const std::string& codeset, InPlaceText& found,
    std::vector<std::size_t>* bad_lines = nullptr);

}  // namespace tavrin

#endif  // TAVRIN_MAILFILE_TEXT_DECODE_H_
