#include "common/printable.h"

namespace tavrin {
namespace {

// The length of the well-formed UTF-8 sequence at the start of p (n bytes
// left), or 0 when it is ill-formed. Overlong forms, surrogates and values
// beyond U+10FFFF are ill-formed.
std::size_t Utf8Length(const unsigned char* p, std::size_t n) {
  const unsigned char b = p[0];
  std::size_t length;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < length || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::string Printable(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(text.size() < max_bytes ? text.size() : max_bytes + 3);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = Utf8Length(p + i, text.size() - i);
    const bool control = length == 0 ||
                         (length == 1 && (p[i] < 0x20 || p[i] == 0x7F)) ||
                         (length == 2 && p[i] == 0xC2 && p[i + 1] <= 0x9F);
    const std::size_t shown = control ? 1 : length;
    if (out.size() + shown > max_bytes) {
      out += "...";
      break;
    }
    if (control) {
      out += '?';
    } else {
      out.append(text.data() + i, length);
    }
    i += length == 0 ? 1 : length;
  }
  return out;
}

}  // namespace tavrin
