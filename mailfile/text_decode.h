// Turns the bytes of a mail or signature file into UTF-8 and splits lines.
#ifndef TAVRIN_MAILFILE_TEXT_DECODE_H_
#define TAVRIN_MAILFILE_TEXT_DECODE_H_

#include <string>

namespace tavrin {

// The character set of the current locale (nl_langinfo(CODESET)).
std::string LocaleCodeset();

// Decodes bytes in the given character set into UTF-8. Under a UTF-8 (or
// plain ASCII) locale, bytes that are not valid UTF-8 are decoded as CP932;
// only when that fails too are invalid bytes replaced with U+FFFD. Never
// fails.
std::string DecodeToUtf8(std::string bytes, const std::string& codeset);

}  // namespace tavrin

#endif  // TAVRIN_MAILFILE_TEXT_DECODE_H_
