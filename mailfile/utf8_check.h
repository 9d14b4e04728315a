// Whether bytes are well-formed UTF-8, fast enough for a file of hundreds
// of megabytes, and what of them is not.
#ifndef TAVRIN_MAILFILE_UTF8_CHECK_H_
#define TAVRIN_MAILFILE_UTF8_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/line_text.h"

namespace tavrin {

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or
// values beyond U+10FFFF): with SSSE3 where the processor has it, else
// with an automaton. With the vector check the shape of the lines of text
// is counted on the way into *shape when it is given; otherwise *shape is
// left empty.
bool IsValidUtf8(std::string_view text,
                 std::optional<LineText::Shape>* shape = nullptr);

// The bytes of text that are not part of well-formed UTF-8, and, when
// offsets is given, where each ill-formed sequence starts. With
// stop_after_bad, the count stops once it is past that many.
std::size_t CountInvalidUtf8(std::string_view text,
                             std::vector<std::size_t>* offsets = nullptr,
                             std::size_t stop_after_bad = SIZE_MAX);

// text decoded as UTF-8, each ill-formed sequence (its maximal ill-formed
// subpart) becoming one U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);

}  // namespace tavrin

#endif  // TAVRIN_MAILFILE_UTF8_CHECK_H_
