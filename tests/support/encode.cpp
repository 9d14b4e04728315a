/*
 * Converts fixture text between UTF-8 and other character sets with iconv, and makes repeatable
 * random octets for decoding tests. Each conversion opens its own descriptor and fills a buffer
 * sized beforehand, so a failure gives up the whole result rather than returning part of it.
 */
#include "tests/support/encode.h"

#include <iconv.h>

#include <random>
#include <string>

namespace tavrin::testing {

std::string Encode(const std::string& utf8, const char* to) {
  iconv_t cd = iconv_open(to, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return "(no " + std::string(to) + ")";
  }
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  std::size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1)) return "(cannot encode)";
  // For a 3-byte character that becomes 2 octets, the buffer starts at 28, 26 stay unused and 2
  // are kept.
  out.resize(out.size() - out_left);
  return out;
}

std::optional<std::string> Decode(const std::string& bytes, const char* from) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  // The second call, without input, writes out what the decoder still holds; in_left must be 0 so
  // that no octet is left unread.
  const bool ok = iconv(cd, &in, &in_left, &dst, &out_left) !=
                      static_cast<std::size_t>(-1) &&
                  iconv(cd, nullptr, nullptr, &dst, &out_left) !=
                      static_cast<std::size_t>(-1) &&
                  in_left == 0;
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

std::string MixedLegacyOctets(std::size_t size, unsigned seed) {
  static const unsigned char kOctets[] = {
      'a',  ' ',  '\n', '\r', 0x81, 0x82, 0x88, 0x9F, 0xA0, 0xA1, 0xA4,
      0xB0, 0xDF, 0xE0, 0xEA, 0xFC, 0xFD, 0xFF, 0x8E, 0x8F, 0x40, 0x7F,
      0x80, 0xA5, 0xC8, 0xFE, 0x5C, 0x0A, 0x30, 0x91, 0xF0, 0x00};
  std::mt19937 random(seed);
  // Both bounds are included, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kOctets - 1);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(kOctets[pick(random)]);
  return bytes;
}

}  // namespace tavrin::testing
