// The one rule for showing outside text (names from a mail file, values from
// a profile, a server's reply) on a terminal or in a message box, and the
// terminal's character set.
#ifndef TAVRIN_COMMON_PRINTABLE_H_
#define TAVRIN_COMMON_PRINTABLE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin {

// text with every control character made "?": C0 controls (NUL, CR, LF,
// TAB, ESC, ...), DEL, the C1 controls U+0080 to U+009F, and each byte that
// is not part of well-formed UTF-8 (a lone 0x9B is a CSI to an 8-bit
// terminal). Everything else is kept as it is. With max_bytes, the text is
// cut before the first character that would end past that many bytes and
// "..." is added, so a huge value cannot flood a line.
std::string Printable(std::string_view text,
                      std::size_t max_bytes = std::string_view::npos);

// utf8 (well-formed UTF-8, as Printable makes it) in the character set of
// the current locale (LC_CTYPE), for a terminal: unchanged under a UTF-8
// locale and under C/POSIX (whose ASCII would lose every Japanese
// character; such terminals mostly show UTF-8 anyway). Shift_JIS locales
// get CP932, which holds ① 髙 ～ as Windows writes them. A character the
// set has no place for becomes "?"; a set iconv does not know leaves
// utf8 as it is.
std::string InLocaleCharset(std::string_view utf8);

}  // namespace tavrin

#endif  // TAVRIN_COMMON_PRINTABLE_H_
