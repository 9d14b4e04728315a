#include "mailfile/jis_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/iconv_handle.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace tavrin {
namespace {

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

// Writes c in UTF-8 at w; returns the end.
inline char* PutUtf8(char* w, char32_t c) {
  if (c < 0x80) {
    *w++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *w++ = static_cast<char>(0xC0 | c >> 6);
    *w++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *w++ = static_cast<char>(0xE0 | c >> 12);
    *w++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *w++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return w;
}

// A character's UTF-8 octets packed for one four-octet store: the octets
// from the lowest byte up, their count in the highest; 0 for no character.
std::uint32_t PackUtf8(char16_t c) {
  if (c == 0) return 0;
  unsigned char octets[3];
  const auto length =
      static_cast<std::uint32_t>(PutUtf8(reinterpret_cast<char*>(octets), c) -
                                 reinterpret_cast<char*>(octets));
  std::uint32_t packed = length << 24;
  for (std::uint32_t k = 0; k < length; ++k) packed |= octets[k] << (8 * k);
  return packed;
}

// Writes a packed character at w (four octets, of which the count are
// kept); returns the end of its octets.
inline char* PutPacked(char* w, std::uint32_t packed) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(w, &packed, 4);
  } else {
    w[0] = static_cast<char>(packed);
    w[1] = static_cast<char>(packed >> 8);
    w[2] = static_cast<char>(packed >> 16);
  }
  return w + (packed >> 24);
}

// CP932 as glibc's decoder reads it, packed: each octet alone, and each
// pair of a lead octet (81-9F, E0-FC) and any second octet; 0 where glibc
// reads no character. Made on first use.
struct Cp932Tables {
  std::array<std::uint8_t, 256> lead{};  // 1 + the lead's row, or 0
  std::array<std::uint32_t, 256> single{};
  std::array<std::uint32_t, 60 * 256> pairs{};
};

const Cp932Tables& Cp932() {
  static const Cp932Tables tables = [] {
    Cp932Tables t;
    const IconvHandle cp932("UTF-32LE", "CP932");
    std::uint8_t row = 0;
    for (int b = 0x80; b <= 0xFF; ++b) {
      const char octet = static_cast<char>(b);
      t.single[b] = PackUtf8(DecodeOne(cp932, &octet, 1));
      if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) {
        t.lead[b] = ++row;
        for (int second = 0x40; second <= 0xFC; ++second) {
          const char code[2] = {octet, static_cast<char>(second)};
          t.pairs[(row - 1) * 256 + second] =
              PackUtf8(DecodeOne(cp932, code, 2));
        }
      }
    }
    return t;
  }();
  return tables;
}

// The number of ASCII octets at the start of p[0, n), sixteen at a time.
inline std::size_t AsciiRun(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const int high = _mm_movemask_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (high != 0) return i + std::countr_zero(static_cast<unsigned>(high));
  }
#endif
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// A character read from the bytes: its code point (0 when the octets hold
// none) and how many octets it took.
struct Read {
  char16_t c;
  std::size_t length;
};

// The output of a reading, written through a pointer: the string grows a
// block at a time, so that memory is touched only as it is written.
class Writer {
 public:
  Writer(std::string& out, std::size_t input) : out_(out), used_(out.size()) {
    out_.reserve(used_ + input + input / 2 + 16);
  }
  ~Writer() { out_.resize(used_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Where the next at most n octets go.
  char* Room(std::size_t n) {
    if (out_.size() - used_ < n) out_.resize(used_ + std::max(n, kGrow));
    return out_.data() + used_;
  }
  void Wrote(char* end) { used_ = static_cast<std::size_t>(end - out_.data()); }

 private:
  static constexpr std::size_t kGrow = std::size_t{1} << 20;
  std::string& out_;
  std::size_t used_;
};

// Reads bytes a character at a time: ASCII as it is, everything else as
// next(p, i, n) reads the character at p[i]. Undecodable octets are counted
// into bad (stopping once there are more than stop_after_bad), and with
// out each becomes one U+FFFD there, with offsets their offsets. Every
// character takes at most as many octets of UTF-8 as it takes input octets
// times three, so a block of input has room enough.
template <bool kWrite, typename Next>
void ReadWith(std::string_view bytes, std::string* out,
              std::vector<std::size_t>* offsets, std::size_t stop_after_bad,
              std::size_t& bad, Next next) {
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::optional<Writer> writer;
  if constexpr (kWrite) writer.emplace(*out, n);
  std::size_t i = 0;
  while (i < n && bad <= stop_after_bad) {
    const std::size_t end = std::min(n, i + kBlock);
    char* w = nullptr;
    if constexpr (kWrite) w = writer->Room(3 * (end - i));
    while (i < end) {
      if (p[i] < 0x80) {
        const std::size_t run = AsciiRun(p + i, end - i);
        if constexpr (kWrite) {
          std::memcpy(w, p + i, run);
          w += run;
        }
        i += run;
        continue;
      }
      const Read read = next(p, i, n);
      if (read.c != 0) {
        if constexpr (kWrite) w = PutUtf8(w, read.c);
      } else {
        bad += read.length;
        if constexpr (kWrite) w = PutUtf8(w, 0xFFFD);
        for (std::size_t k = 0; offsets && k < read.length; ++k) {
          offsets->push_back(i + k);
        }
      }
      i += read.length;
    }
    if constexpr (kWrite) writer->Wrote(w);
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
                       std::vector<std::size_t>* offsets,
                       std::size_t stop_after_bad) {
  EucJpReading reading;
  const JisTable* x0208 = nullptr;
  auto next = [&](const unsigned char* p, std::size_t i,
                  std::size_t n) -> Read {
    const unsigned char b = p[i];
    Read read = {0, 1};
    if (IsEucOctet(b) && i + 1 < n && IsEucOctet(p[i + 1])) {
      if (!x0208) x0208 = &Jis0208();
      read = {(*x0208)[(b - 0xA1) * kCells + (p[i + 1] - 0xA1)], 2};
      if (read.c != 0 && (b == 0xA4 || b == 0xA5)) ++reading.kana;
    } else if (b == 0x8E && i + 1 < n && p[i + 1] >= 0xA1 && p[i + 1] <= 0xDF) {
      read = {static_cast<char16_t>(HalfWidthKatakana(p[i + 1] - 0xA1)), 2};
    } else if (b == 0x8F && i + 2 < n && IsEucOctet(p[i + 1]) &&
               IsEucOctet(p[i + 2])) {
      read = {Jis0212()[(p[i + 1] - 0xA1) * kCells + (p[i + 2] - 0xA1)], 3};
    }
    if (read.c != 0) ++reading.characters;
    return read;
  };
  if (out) {
    ReadWith<true>(bytes, out, offsets, stop_after_bad, reading.bad, next);
  } else {
    ReadWith<false>(bytes, out, offsets, stop_after_bad, reading.bad, next);
  }
  return reading;
}

namespace {

// ReadCp932's loop, which every octet of a large Shift_JIS file passes: its
// characters come from the table as packed UTF-8.
template <bool kWrite>
std::size_t ReadCp932With(std::string_view bytes, std::string* out,
                          std::vector<std::size_t>* offsets,
                          std::size_t stop_after_bad) {
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  const Cp932Tables& t = Cp932();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::optional<Writer> writer;
  if constexpr (kWrite) writer.emplace(*out, n);
  std::size_t bad = 0;
  std::size_t i = 0;
  while (i < n && bad <= stop_after_bad) {
    const std::size_t end = std::min(n, i + kBlock);
    char* w = nullptr;
    // Three octets at most for each input octet, and one more that the
    // last four-octet store may touch.
    if constexpr (kWrite) w = writer->Room(3 * (end - i) + 1);
    while (i < end) {
      const unsigned char b = p[i];
      if (b < 0x80) {
        const std::size_t run = AsciiRun(p + i, end - i);
        if constexpr (kWrite) {
          std::memcpy(w, p + i, run);
          w += run;
        }
        i += run;
        continue;
      }
      std::uint32_t packed = 0;
      std::size_t length = 1;
      if (t.lead[b] != 0 && i + 1 < n) {
        packed = t.pairs[(t.lead[b] - 1) * 256 + p[i + 1]];
        if (packed != 0) length = 2;
      }
      if (packed == 0) packed = t.single[b];
      if (packed != 0) {
        if constexpr (kWrite) w = PutPacked(w, packed);
      } else {
        ++bad;
        if constexpr (kWrite) w = PutUtf8(w, 0xFFFD);
        if (offsets) offsets->push_back(i);
      }
      i += length;
    }
    if constexpr (kWrite) writer->Wrote(w);
  }
  return bad;
}

}  // namespace

std::size_t ReadCp932(std::string_view bytes, std::string* out,
                      std::vector<std::size_t>* offsets,
                      std::size_t stop_after_bad) {
  return out ? ReadCp932With<true>(bytes, out, offsets, stop_after_bad)
             : ReadCp932With<false>(bytes, out, offsets, stop_after_bad);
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
