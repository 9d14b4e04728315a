#include "mailfile/jis_text.h"

#include <array>
#include <bit>
#include <cstdint>

#include "common/iconv_handle.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace tavrin {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::size_t kCells = 94;  // codes 0x21-0x7E of a row, or cells

// The characters of a 94 x 94 set by row and cell, 0 where it has none.
using JisTable = std::array<char16_t, kCells * kCells>;

// The one character cd decodes code into, or 0 when it decodes into no
// character, into more than one, or into one beyond the BMP (which JIS X
// 0208 and 0212 have none of).
char16_t DecodeOne(const IconvHandle& cd, const char* code, std::size_t size) {
  if (!cd.ok()) return 0;
  unsigned char out[8];
  char* in = const_cast<char*>(code);
  std::size_t in_left = size;
  char* dst = reinterpret_cast<char*>(out);
  std::size_t out_left = sizeof out;
  iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd.get(), &in, &in_left, &dst, &out_left) ==
          static_cast<std::size_t>(-1) ||
      in_left != 0 || sizeof out - out_left != 4) {
    return 0;
  }
  const std::uint32_t c = out[0] | out[1] << 8 | out[2] << 16 |
                          static_cast<std::uint32_t>(out[3]) << 24;
  return c <= 0xFFFF ? static_cast<char16_t>(c) : 0;
}

// JIS X 0208 as glibc's EUC-JP decoder reads it (so that text reads the
// same as under an EUC-JP locale and as glibc's ISO-2022-JP decoder reads
// it), with the codes it has no character for in row 13 and rows 89 to 92
// read as CP932 reads their Shift_JIS form: the NEC special characters and
// the NEC-selected IBM extensions, which Windows writes in EUC-JP and
// ISO-2022-JP text alike. Made on first use.
const JisTable& Jis0208() {
  static const JisTable table = [] {
    JisTable t{};
    const IconvHandle euc("UTF-32LE", "EUC-JP");
    const IconvHandle cp932("UTF-32LE", "CP932");
    for (std::size_t row = 0; row < kCells; ++row) {
      for (std::size_t cell = 0; cell < kCells; ++cell) {
        const char code[2] = {static_cast<char>(0xA1 + row),
                              static_cast<char>(0xA1 + cell)};
        char16_t c = DecodeOne(euc, code, 2);
        if (c == 0 && (row == 12 || (row >= 88 && row <= 91))) {
          // Shift_JIS packs two rows into one lead octet.
          const std::size_t j1 = row + 0x21;
          const std::size_t j2 = cell + 0x21;
          const std::size_t s1 = (j1 + 1) / 2 + (j1 <= 0x5E ? 0x70 : 0xB0);
          const std::size_t s2 =
              j1 % 2 == 1 ? j2 + (j2 >= 0x60 ? 0x20 : 0x1F) : j2 + 0x7E;
          const char sjis[2] = {static_cast<char>(s1), static_cast<char>(s2)};
          c = DecodeOne(cp932, sjis, 2);
        }
        t[row * kCells + cell] = c;
      }
    }
    return t;
  }();
  return table;
}

// JIS X 0212 as glibc's EUC-JP decoder reads it after 8F. Made on first
// use; few files hold any of it.
const JisTable& Jis0212() {
  static const JisTable table = [] {
    JisTable t{};
    const IconvHandle euc("UTF-32LE", "EUC-JP");
    for (std::size_t row = 0; row < kCells; ++row) {
      for (std::size_t cell = 0; cell < kCells; ++cell) {
        const char code[3] = {'\x8F', static_cast<char>(0xA1 + row),
                              static_cast<char>(0xA1 + cell)};
        t[row * kCells + cell] = DecodeOne(euc, code, 3);
      }
    }
    return t;
  }();
  return table;
}

void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// U+FF61 to U+FF9F, the half-width katakana, in JIS X 0201 order.
char32_t HalfWidthKatakana(unsigned char index) { return 0xFF61 + index; }

bool IsEucOctet(unsigned char b) { return b >= 0xA1 && b <= 0xFE; }

// The offset of the first octet of text that has the high bit set, or is
// ESC when with_escape is true; text.size() when there is none. Most files
// decide at their first line, but a large ASCII file is read whole, so it
// goes sixteen octets at a time.
std::size_t FindEightBit(std::string_view text, bool with_escape) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i escape = _mm_set1_epi8(0x1B);
  const __m128i wanted = with_escape ? _mm_set1_epi8(-1) : _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hits =
        _mm_or_si128(v, _mm_and_si128(_mm_cmpeq_epi8(v, escape), wanted));
    if (const int mask = _mm_movemask_epi8(hits)) {
      return i + std::countr_zero(static_cast<unsigned>(mask));
    }
  }
#endif
  for (; i < n; ++i) {
    if (p[i] >= 0x80 || (with_escape && p[i] == 0x1B)) return i;
  }
  return n;
}

// Whether bytes can be ISO-2022-JP at all: an escape comes before any
// octet with the high bit set, and none follows. UTF-8 and Shift_JIS text
// decides this at its first non-ASCII octet.
bool MayBeIso2022Jp(std::string_view bytes) {
  const std::size_t at = FindEightBit(bytes, true);
  if (at == bytes.size() || bytes[at] != '\x1B') return false;
  return FindEightBit(bytes.substr(at), false) == bytes.size() - at;
}

}  // namespace

EucJpReading ReadEucJp(std::string_view bytes, std::string* out,
                       std::vector<std::size_t>* offsets) {
  EucJpReading reading;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  auto undecodable = [&](std::size_t at, std::size_t length) {
    reading.bad += length;
    if (out) out->append(kReplacement);
    for (std::size_t k = 0; offsets && k < length; ++k) {
      offsets->push_back(at + k);
    }
  };
  auto character = [&](char16_t c, std::size_t at, std::size_t length) {
    if (c == 0) return undecodable(at, length);
    ++reading.characters;
    if (out) AppendUtf8(c, *out);
  };
  const JisTable* x0208 = nullptr;
  std::size_t i = 0;
  while (i < n) {
    std::size_t ascii = i;
    while (ascii < n && p[ascii] < 0x80) ++ascii;
    if (ascii > i) {
      if (out) out->append(bytes.data() + i, ascii - i);
      i = ascii;
      continue;
    }
    const unsigned char b = p[i];
    if (IsEucOctet(b) && i + 1 < n && IsEucOctet(p[i + 1])) {
      if (!x0208) x0208 = &Jis0208();
      const char16_t c = (*x0208)[(b - 0xA1) * kCells + (p[i + 1] - 0xA1)];
      if (c != 0 && (b == 0xA4 || b == 0xA5)) ++reading.kana;
      character(c, i, 2);
      i += 2;
    } else if (b == 0x8E && i + 1 < n && p[i + 1] >= 0xA1 && p[i + 1] <= 0xDF) {
      character(static_cast<char16_t>(HalfWidthKatakana(p[i + 1] - 0xA1)), i,
                2);
      i += 2;
    } else if (b == 0x8F && i + 2 < n && IsEucOctet(p[i + 1]) &&
               IsEucOctet(p[i + 2])) {
      character(Jis0212()[(p[i + 1] - 0xA1) * kCells + (p[i + 2] - 0xA1)], i,
                3);
      i += 3;
    } else {
      undecodable(i, 1);
      ++i;
    }
  }
  return reading;
}

std::optional<std::string> ReadIso2022Jp(std::string_view bytes) {
  if (!MayBeIso2022Jp(bytes)) return std::nullopt;
  enum class Set { kAscii, kRoman, kJis0208, kKatakana };
  Set set = Set::kAscii;
  const JisTable& x0208 = Jis0208();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n + n / 2);
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b == 0x1B) {
      const std::string_view escape = bytes.substr(i + 1, 2);
      if (escape == "(B") {
        set = Set::kAscii;
      } else if (escape == "(J") {
        set = Set::kRoman;
      } else if (escape == "$@" || escape == "$B") {
        set = Set::kJis0208;
      } else if (escape == "(I") {
        set = Set::kKatakana;
      } else {
        return std::nullopt;
      }
      i += 3;
      continue;
    }
    if (b == '\r' || b == '\n') set = Set::kAscii;
    // Spaces and controls are themselves in every set, as glibc reads them.
    if (set == Set::kAscii || b <= 0x20 || b == 0x7F) {
      out += static_cast<char>(b);
      ++i;
    } else if (set == Set::kRoman) {
      // JIS X 0201 Roman differs from ASCII in two places: yen, overline.
      AppendUtf8(b == 0x5C ? U'\u00A5' : b == 0x7E ? U'\u203E' : b, out);
      ++i;
    } else if (set == Set::kKatakana) {
      if (b > 0x5F) return std::nullopt;
      AppendUtf8(HalfWidthKatakana(b - 0x21), out);
      ++i;
    } else {
      if (i + 1 >= n || p[i + 1] <= 0x20 || p[i + 1] >= 0x7F) {
        return std::nullopt;
      }
      const char16_t c = x0208[(b - 0x21) * kCells + (p[i + 1] - 0x21)];
      if (c == 0) return std::nullopt;
      AppendUtf8(c, out);
      i += 2;
    }
  }
  return out;
}

}  // namespace tavrin
