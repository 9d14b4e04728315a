// Text in another character set, for the fixtures of the decoding tests.
#ifndef TAVRIN_TESTS_SUPPORT_ENCODE_H_
#define TAVRIN_TESTS_SUPPORT_ENCODE_H_

#include <string>

namespace tavrin::testing {

// utf8 converted by iconv to the character set named to ("CP932",
// "UTF-16LE"); a text in parentheses that no decoder takes for the input
// when iconv does not know the set or cannot convert every character.
std::string Encode(const std::string& utf8, const char* to);

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SUPPORT_ENCODE_H_
