// Text in another character set, for the fixtures of the decoding tests,
// and what glibc reads in such text.
#ifndef TAVRIN_TESTS_SUPPORT_ENCODE_H_
#define TAVRIN_TESTS_SUPPORT_ENCODE_H_

#include <cstddef>
#include <optional>
#include <string>

namespace tavrin::testing {

// utf8 converted by iconv to the character set named to ("CP932",
// "UTF-16LE"); a text in parentheses that no decoder takes for the input
// when iconv does not know the set or cannot convert every character.
std::string Encode(const std::string& utf8, const char* to);

// bytes decoded into UTF-8 by glibc's iconv from the character set named
// from, the conversion flushed; nullopt when iconv does not know the set or
// refuses any of the bytes.
std::optional<std::string> Decode(const std::string& bytes, const char* from);

// size octets drawn (by seed) from what CP932 and EUC-JP files hold: ASCII,
// line ends, lead and trail octets of both, C1 and FF, NUL, LFs often, so
// that every kind of character and undecodable octet meets a cut and a
// piece end.
std::string MixedLegacyOctets(std::size_t size, unsigned seed);

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SUPPORT_ENCODE_H_
