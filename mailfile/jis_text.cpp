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
constexpr char16_t kReplacement = 0xFFFD;

// The one character cd decodes code into, or 0 when it decodes into no
// character, into more than one, or into one beyond the BMP (which JIS X
// 0208, JIS X 0212 and CP932 have none of).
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

// Writes c in UTF-8 at w; returns the end.
char* PutUtf8(char* w, char32_t c) {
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

// Every octet of a large file passes through the readings, so the tables
// hold each character as its UTF-8 octets packed for one four-octet store:
// the octets from the lowest byte up, their count in the highest; 0 for no
// character.
using Packed = std::uint32_t;

Packed Pack(char16_t c) {
  if (c == 0) return 0;
  unsigned char octets[3];
  char* const begin = reinterpret_cast<char*>(octets);
  const auto length = static_cast<Packed>(PutUtf8(begin, c) - begin);
  Packed packed = length << 24;
  for (Packed k = 0; k < length; ++k) packed |= Packed{octets[k]} << (8 * k);
  return packed;
}

// Writes a packed character at w (four octets, of which its count are
// kept); returns the end of its octets.
inline char* PutPacked(char* w, Packed packed) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(w, &packed, 4);
  } else {
    w[0] = static_cast<char>(packed);
    w[1] = static_cast<char>(packed >> 8);
    w[2] = static_cast<char>(packed >> 16);
  }
  return w + (packed >> 24);
}

// The characters of a 94 x 94 set by row and cell.
using JisTable = std::array<Packed, kCells * kCells>;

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
        t[row * kCells + cell] = Pack(c);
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
        t[row * kCells + cell] = Pack(DecodeOne(euc, code, 3));
      }
    }
    return t;
  }();
  return table;
}

// The half-width katakana U+FF61 to U+FF9F, in JIS X 0201 order.
const std::array<Packed, 63>& HalfWidthKatakana() {
  static const std::array<Packed, 63> table = [] {
    std::array<Packed, 63> t{};
    for (std::size_t k = 0; k < t.size(); ++k) {
      t[k] = Pack(static_cast<char16_t>(0xFF61 + k));
    }
    return t;
  }();
  return table;
}

// CP932 as glibc's decoder reads it: each octet alone, and each pair of a
// lead octet (81-9F, E0-FC) and any second octet. Made on first use.
struct Cp932Tables {
  std::array<std::uint8_t, 256> lead{};  // 1 + the lead's row, or 0
  std::array<Packed, 256> single{};
  std::array<Packed, 60 * 256> pairs{};
};

const Cp932Tables& Cp932() {
  static const Cp932Tables tables = [] {
    Cp932Tables t;
    const IconvHandle cp932("UTF-32LE", "CP932");
    std::uint8_t row = 0;
    for (int b = 0x80; b <= 0xFF; ++b) {
      const char octet = static_cast<char>(b);
      t.single[b] = Pack(DecodeOne(cp932, &octet, 1));
      if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) {
        t.lead[b] = ++row;
        for (int second = 0x40; second <= 0xFC; ++second) {
          const char code[2] = {octet, static_cast<char>(second)};
          t.pairs[(row - 1) * 256 + second] = Pack(DecodeOne(cp932, code, 2));
        }
      }
    }
    return t;
  }();
  return tables;
}

bool IsEucOctet(unsigned char b) { return b >= 0xA1 && b <= 0xFE; }

// The offset of the first octet of p[0, n) that has the high bit set, or
// that is ESC when with_escape is true; n when there is none. Sixteen
// octets at a time: a large ASCII file is looked at whole.
std::size_t FindEightBit(const unsigned char* p, std::size_t n,
                         bool with_escape) {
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

  // Where the next at most n octets go. The string grows a chunk at a
  // time within what was reserved, so a small text costs no large one.
  char* Room(std::size_t n) {
    if (out_.size() - used_ < n) {
      const std::size_t chunk = std::min(kGrow, out_.capacity() - used_);
      out_.resize(used_ + std::max(n, chunk));
    }
    return out_.data() + used_;
  }
  void Wrote(char* end) { used_ = static_cast<std::size_t>(end - out_.data()); }

 private:
  static constexpr std::size_t kGrow = std::size_t{1} << 20;
  std::string& out_;
  std::size_t used_;
};

// Input octets between two calls of Writer::Room. A character takes at
// most three octets of UTF-8 for each octet it is read from, and the last
// four-octet store of a block may touch one more.
constexpr std::size_t kBlock = std::size_t{1} << 16;
constexpr std::size_t RoomFor(std::size_t input) { return 3 * input + 1; }

// A character read from the bytes: packed (0 when the octets hold none)
// and how many octets it took.
struct Read {
  Packed packed;
  std::size_t length;
};

// Reads bytes a character at a time: ASCII as it is, everything else as
// next(p, i, n) reads the character at p[i]. Undecodable octets are counted
// into bad (stopping once there are more than stop_after_bad), and with
// kWrite each becomes one U+FFFD in out, and with offsets their offsets go
// there.
template <bool kWrite, typename Next>
void ReadWith(std::string_view bytes, std::string* out,
              std::vector<std::size_t>* offsets, std::size_t stop_after_bad,
              std::size_t& bad, Next&& next) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::optional<Writer> writer;
  if constexpr (kWrite) writer.emplace(*out, n);
  std::size_t i = 0;
  while (i < n && bad <= stop_after_bad) {
    const std::size_t end = std::min(n, i + kBlock);
    char* w = nullptr;
    if constexpr (kWrite) w = writer->Room(RoomFor(end - i));
    while (i < end) {
      if (p[i] < 0x80) {
        const std::size_t run = FindEightBit(p + i, end - i, false);
        if constexpr (kWrite) {
          std::memcpy(w, p + i, run);
          w += run;
        }
        i += run;
        continue;
      }
      const Read read = next(p, i, n);
      if (read.packed != 0) {
        if constexpr (kWrite) w = PutPacked(w, read.packed);
      } else {
        bad += read.length;
        if constexpr (kWrite) w = PutUtf8(w, kReplacement);
        for (std::size_t k = 0; offsets && k < read.length; ++k) {
          offsets->push_back(i + k);
        }
      }
      i += read.length;
    }
    if constexpr (kWrite) writer->Wrote(w);
  }
}

template <typename Next>
void ReadAll(std::string_view bytes, std::string* out,
             std::vector<std::size_t>* offsets, std::size_t stop_after_bad,
             std::size_t& bad, Next&& next) {
  if (out) {
    ReadWith<true>(bytes, out, offsets, stop_after_bad, bad, next);
  } else {
    ReadWith<false>(bytes, out, offsets, stop_after_bad, bad, next);
  }
}

// The sets an ISO-2022-JP text switches between.
enum class JisSet { kAscii, kRoman, kJis0208, kKatakana };

// The set the escape at the start of escape (after ESC) designates, or
// nullopt for one that ISO-2022-JP does not have.
std::optional<JisSet> Designated(std::string_view escape) {
  if (escape == "(B") return JisSet::kAscii;
  if (escape == "(J") return JisSet::kRoman;
  if (escape == "$@" || escape == "$B") return JisSet::kJis0208;
  if (escape == "(I") return JisSet::kKatakana;
  return std::nullopt;
}

// The character at p[i] of ISO-2022-JP text in set, which is not ASCII,
// (0 when there is none) and its length; p[i] is no escape, space or
// control.
Read ReadJis(JisSet set, const unsigned char* p, std::size_t i, std::size_t n) {
  const unsigned char b = p[i];
  if (set == JisSet::kRoman) {
    // JIS X 0201 Roman differs from ASCII in two places: yen, overline.
    return {Pack(b == 0x5C ? u'\u00A5' : b == 0x7E ? u'\u203E' : b), 1};
  }
  if (set == JisSet::kKatakana) {
    return {b <= 0x5F ? HalfWidthKatakana()[b - 0x21] : 0, 1};
  }
  if (i + 1 >= n || p[i + 1] <= 0x20 || p[i + 1] >= 0x7F) return {0, 1};
  return {Jis0208()[(b - 0x21) * kCells + (p[i + 1] - 0x21)], 2};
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
      if (read.packed != 0 && (b == 0xA4 || b == 0xA5)) ++reading.kana;
    } else if (b == 0x8E && i + 1 < n && p[i + 1] >= 0xA1 && p[i + 1] <= 0xDF) {
      read = {HalfWidthKatakana()[p[i + 1] - 0xA1], 2};
    } else if (b == 0x8F && i + 2 < n && IsEucOctet(p[i + 1]) &&
               IsEucOctet(p[i + 2])) {
      read = {Jis0212()[(p[i + 1] - 0xA1) * kCells + (p[i + 2] - 0xA1)], 3};
    }
    if (read.packed != 0) ++reading.characters;
    return read;
  };
  ReadAll(bytes, out, offsets, stop_after_bad, reading.bad, next);
  return reading;
}

std::size_t ReadCp932(std::string_view bytes, std::string* out,
                      std::vector<std::size_t>* offsets,
                      std::size_t stop_after_bad) {
  const Cp932Tables& t = Cp932();
  auto next = [&t](const unsigned char* p, std::size_t i,
                   std::size_t n) -> Read {
    const unsigned char b = p[i];
    if (t.lead[b] != 0 && i + 1 < n) {
      const Packed packed = t.pairs[(t.lead[b] - 1) * 256 + p[i + 1]];
      if (packed != 0) return {packed, 2};
    }
    return {t.single[b], 1};
  };
  std::size_t bad = 0;
  ReadAll(bytes, out, offsets, stop_after_bad, bad, next);
  return bad;
}

bool MayBeIso2022Jp(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t at = FindEightBit(p, n, true);
  return at < n && p[at] == 0x1B &&
         FindEightBit(p + at, n - at, false) == n - at;
}

std::optional<std::string> ReadIso2022Jp(std::string_view bytes) {
  if (!MayBeIso2022Jp(bytes)) return std::nullopt;
  std::string out;
  if (!ReadIso2022JpPart(bytes, out)) return std::nullopt;
  return out;
}

bool ReadIso2022JpPart(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  {
    Writer writer(out, n);
    JisSet set = JisSet::kAscii;
    std::size_t i = 0;
    while (i < n) {
      const std::size_t end = std::min(n, i + kBlock);
      char* w = writer.Room(RoomFor(end - i));
      while (i < end) {
        const unsigned char b = p[i];
        if (b == 0x1B) {
          const std::optional<JisSet> designated =
              Designated(bytes.substr(i + 1, 2));
          if (!designated) return false;
          set = *designated;
          i += 3;
          continue;
        }
        if (b == '\r' || b == '\n') set = JisSet::kAscii;
        if (set == JisSet::kAscii) {
          // ASCII runs to the next escape.
          const void* escape = std::memchr(p + i, 0x1B, end - i);
          const std::size_t stop =
              escape ? static_cast<const unsigned char*>(escape) - p : end;
          std::memcpy(w, p + i, stop - i);
          w += stop - i;
          i = stop;
          continue;
        }
        // Spaces and controls are themselves in every set, as glibc
        // reads them.
        if (b <= 0x20 || b == 0x7F) {
          *w++ = static_cast<char>(b);
          ++i;
          continue;
        }
        const Read read = ReadJis(set, p, i, n);
        if (read.packed == 0) return false;
        w = PutPacked(w, read.packed);
        i += read.length;
      }
      writer.Wrote(w);
    }
  }
  return true;
}

}  // namespace tavrin
