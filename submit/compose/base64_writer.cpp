// Base64 for the body, written straight into lines: three octets take two
// table lookups, or with SSSE3 most of a line is encoded sixteen characters
// at a time.
#include "submit/compose/base64_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavrin {

namespace {

// Two base64 characters for each 12 bits, so that three octets take two
// lookups.
struct PairTable {
  char pairs[4096][2];
  constexpr PairTable() : pairs() {
    constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 4096; ++i) {
      pairs[i][0] = kAlphabet[i >> 6];
      pairs[i][1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs{};

#if defined(__x86_64__)
// The first 48 octets of a 57-octet line as 64 base64 characters, twelve
// octets to sixteen characters at a time: each group of three octets is
// spread over four bytes, its four 6-bit values moved into place with two
// multiplications, and each value turned into its character by adding the
// offset of its range of the alphabet. Reads in[0, 52), which the line
// holds.
__attribute__((target("ssse3"))) void Encode48Ssse3(const unsigned char* in,
                                                    char* out) {
  const __m128i spread =
      _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Offsets by range: 0 for 26..51 ('a'), 1..10 for 52..61 ('0'), 11 for
  // 62 ('+'), 12 for 63 ('/'), 13 for 0..25 ('A').
  const __m128i offsets = _mm_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  for (int block = 0; block < 4; ++block) {
    __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12 * block));
    v = _mm_shuffle_epi8(v, spread);
    const __m128i high =
        _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0FC0FC00)),
                        _mm_set1_epi32(0x04000040));
    const __m128i low =
        _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003F03F0)),
                        _mm_set1_epi32(0x01000010));
    const __m128i values = _mm_or_si128(high, low);
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
    range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
    const __m128i chars =
        _mm_add_epi8(_mm_shuffle_epi8(offsets, range), values);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * block), chars);
  }
}
#endif

}  // namespace

Base64Writer::Base64Writer(const PieceWriter& write, bool lf_only)
    : write_(write),
      buffer_(new char[kBuffer]),
      lf_only_(lf_only),
      ssse3_(HasSsse3()) {}

void Base64Writer::Flush() {
  if (used_ > 0 && error_ == 0) {
    error_ = write_(std::string_view(buffer_.get(), used_));
  }
  used_ = 0;
}

// Inline, so that Add takes it into its loop: it runs once for every 57
// octets of the body.
inline void Base64Writer::Line(const char* data, std::size_t size) {
  if (kBuffer - used_ < kLineOutput) Flush();
  const auto* in = reinterpret_cast<const unsigned char*>(data);
  char* o = buffer_.get() + used_;
  char* const start = o;
  std::size_t i = 0;
#if defined(__x86_64__)
  if (ssse3_ && size == kLineInput) {
    Encode48Ssse3(in, o);
    o += 64;
    i = 48;
  }
#endif
  for (; size - i >= 3; i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) |
                            (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(o, kPairs.pairs[v >> 12], 2);
    std::memcpy(o + 2, kPairs.pairs[v & 0xFFF], 2);
    o += 4;
  }
  if (i < size) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (size - i > 1) v |= std::uint32_t{in[i + 1]} << 8;
    std::memcpy(o, kPairs.pairs[v >> 12], 2);
    o[2] = size - i > 1 ? kPairs.pairs[v & 0xFFF][0] : '=';
    o[3] = '=';
    o += 4;
  }
  if (!lf_only_) *o++ = '\r';
  *o++ = '\n';
  used_ += static_cast<std::size_t>(o - start);
}

bool Base64Writer::Add(const char* data, std::size_t size) {
  if (carried_ > 0) {
    std::size_t take = std::min(size, kLineInput - carried_);
    std::memcpy(carry_ + carried_, data, take);
    carried_ += take;
    data += take;
    size -= take;
    if (carried_ < kLineInput) return error_ == 0;
    Line(carry_, kLineInput);
    carried_ = 0;
  }
  for (; size >= kLineInput && error_ == 0;
       data += kLineInput, size -= kLineInput) {
    Line(data, kLineInput);
  }
  if (error_ != 0) return false;
  std::memcpy(carry_, data, size);
  carried_ = size;
  return true;
}

int Base64Writer::Finish() {
  if (carried_ > 0) Line(carry_, carried_);
  carried_ = 0;
  Flush();
  return error_;
}

}  // namespace tavrin
