// Text rules shared by every subsystem: positions count from 1, trimming
// removes spaces only, keyword upper-casing touches a-z only.
#ifndef TAVRIN_COMMON_TEXT_H_
#define TAVRIN_COMMON_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Removes spaces (code 32), and only spaces, from both ends.
std::string Trim(std::string_view text);

// Upper-cases the letters a to z; every other byte is kept.
std::string UpperAscii(std::string_view text);

// The first n bytes of text, or the whole text when it is shorter.
std::string_view Left(std::string_view text, std::size_t n);

// The text from 1-based position start to its end; empty when start lies
// past the end.
std::string_view MidFrom(std::string_view text, std::size_t start);

// True when a and b are equal with the letters a-z and A-Z folded together.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

// True when the first prefix.size() bytes of text, upper-cased as above,
// equal prefix (which is given in upper case).
bool StartsWithKeyword(std::string_view text, std::string_view prefix);

// The error-number form of the mail messages: one space before a number that
// is 0 or greater, a minus sign before a negative one (" 7", "-3").
std::string ErrorNumberText(long number);

// Reads the number at the start of *text that a space or an LF ends, and
// takes it and that one octet off *text; false (with *text as it was) when
// there is none. For the queue's own record files.
bool TakeNumber(std::string_view* text, std::int64_t* value);

// The items in order with ", " between them ("a@x, b@y"); empty for none.
std::string JoinedWithCommas(const std::vector<std::string>& items);

}  // namespace tavrin

#endif  // TAVRIN_COMMON_TEXT_H_
