#include "common/printable.h"

#include <langinfo.h>

#include <algorithm>
#include <cerrno>

#include "common/iconv_handle.h"
#include "common/text.h"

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

// The octets of the UTF-8 character that starts with lead.
std::size_t Utf8CharLength(unsigned char lead) {
  return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// The character set that text for the terminal is written in, or nullptr
// when it is written as the program holds it, in UTF-8.
const char* TerminalCharset() {
  const char* codeset = nl_langinfo(CODESET);
  const std::string upper = UpperAscii(codeset ? codeset : "");
  if (upper.empty() || upper == "UTF-8" || upper == "UTF8" ||
      upper == "ANSI_X3.4-1968" || upper == "ASCII" || upper == "US-ASCII") {
    return nullptr;
  }
  if (upper == "SHIFT_JIS" || upper == "SHIFT-JIS" || upper == "SJIS" ||
      upper == "MS_KANJI" || upper == "CSSHIFTJIS") {
    return "CP932";
  }
  return codeset;
}

}  // namespace

std::string InLocaleCharset(std::string_view utf8) {
  const char* charset = TerminalCharset();
  if (!charset) return std::string(utf8);
  const IconvHandle cd(charset, "UTF-8");
  if (!cd.ok()) return std::string(utf8);
  std::string out(utf8.size() + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  std::size_t used = 0;
  for (;;) {
    char* dst = out.data() + used;
    std::size_t out_left = out.size() - used;
    const bool flushing = in_left == 0;
    const std::size_t rc =
        flushing ? iconv(cd.get(), nullptr, nullptr, &dst, &out_left)
                 : iconv(cd.get(), &in, &in_left, &dst, &out_left);
    used = out.size() - out_left;
    if (rc != static_cast<std::size_t>(-1)) {
      if (flushing) break;
      continue;
    }
    const int error = errno;
    if (error == E2BIG || used == out.size()) {
      out.resize(out.size() * 2);
      if (error == E2BIG) continue;
    }
    // A character the set has no place for, or one cut short at the end.
    out[used++] = '?';
    const std::size_t skip =
        std::min(in_left, Utf8CharLength(static_cast<unsigned char>(*in)));
    in += skip;
    in_left -= skip;
  }
  out.resize(used);
  return out;
}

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
