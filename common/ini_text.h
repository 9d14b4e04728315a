// The text of an INI file as lines held as offsets into it: look-ups of a
// key in a section, and edits that change one value and copy every other
// byte as it is (comments, blank lines, the file's line ends, a byte-order
// mark). No files: common/ini_file reads and writes them.
#ifndef TAVRIN_COMMON_INI_TEXT_H_
#define TAVRIN_COMMON_INI_TEXT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::ini_text {

// text without the blanks (space, tab) at its ends.
std::string_view TrimBlanks(std::string_view text);

enum class LineKind { kOther, kSection, kKey };

// One line of the file as offsets into its text, so that a write can copy
// every untouched byte as it is.
struct Line {
  std::size_t begin = 0;
  std::size_t content_end = 0;  // before the line end (LF, CR LF or CR)
  std::size_t end = 0;          // after the line end
  LineKind kind = LineKind::kOther;
  std::string_view name;        // the section or key name, trimmed
  std::size_t value_begin = 0;  // keys: the value after "=" and blanks
};

// The lines of text after its byte-order mark, if it has one; names point
// into text, which must outlive them.
std::vector<Line> SplitLines(std::string_view text);

// The value of the first key of that name (ASCII letter case ignored) in the
// first section of that name, blanks trimmed and one pair of surrounding
// quotes dropped; nullopt when there is none. May throw std::bad_alloc.
std::optional<std::string> LookUp(std::string_view text,
                                  std::string_view section,
                                  std::string_view key);

// A leading whole number with an optional sign, as GetPrivateProfileInt
// reads it: digits up to the first other character (none: 0), clamped to
// int's range.
int ParseInt(std::string_view text);

// text with key in section set to value: in place where the key stands,
// else appended to its section, else in a new section at the end; a value
// the reader would change is quoted. Call only when Writable() is true.
std::string WithValue(std::string_view text, std::string_view section,
                      std::string_view key, std::string_view value);

// False when section, key or value holds a line break or NUL, or the names
// would not be found again by a reader (blanks at their ends, a key that
// begins a comment or holds "=", a section with "]").
bool Writable(std::string_view section, std::string_view key,
              std::string_view value);

}  // namespace tavrin::ini_text

#endif  // TAVRIN_COMMON_INI_TEXT_H_
