// The body of a message as it is made from the note text: walked in pieces
// of about whole base64 lines, CR LF after every line and NUL dropped, and
// the shape of those octets that decides the transfer encoding. Kept in a
// header so that the walk inlines where it is used: every octet of a large
// body passes through it.
#ifndef TAVRIN_SUBMIT_COMPOSE_BODY_CHUNKS_H_
#define TAVRIN_SUBMIT_COMPOSE_BODY_CHUNKS_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/line_text.h"

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

namespace tavrin {

// The first octet below 14 in [p, end): a line end, a NUL or another
// control that the body's forms treat apart; end when there is none. Text
// runs between them are long, so they are scanned eight octets at a time.
inline const char* FindControl(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen octets at a time: an octet is below 14 when it equals its
  // unsigned minimum with 13.
  const __m128i thirteen = _mm_set1_epi8(13);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int below =
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, thirteen), v));
    if (below != 0) return p + std::countr_zero(static_cast<unsigned>(below));
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      // A high bit for each octet below 14; only octets above the first
      // true one can be flagged wrongly, so the lowest flag is exact.
      const std::uint64_t below = (word - kOnes * 14) & ~word & (kOnes * 0x80);
      if (below != 0) return p + (std::countr_zero(below) >> 3);
      p += 8;
    }
  }
  while (p < end && static_cast<unsigned char>(*p) >= 14) ++p;
  return p;
}

// The number of octets in [p, p + n) with the high bit set.
inline std::size_t CountEightBit(const char* p, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  std::size_t count = 0;
  while (n >= 8) {
    // Eight counters of one octet each, summed before any can overflow.
    std::uint64_t lanes = 0;
    const std::size_t words = std::min<std::size_t>(n / 8, 255);
    for (std::size_t i = 0; i < words; ++i) {
      std::uint64_t word;
      std::memcpy(&word, p + 8 * i, sizeof word);
      lanes += (word >> 7) & kOnes;
    }
    const std::uint64_t pairs = (lanes & 0x00FF00FF00FF00FFULL) +
                                ((lanes >> 8) & 0x00FF00FF00FF00FFULL);
    count += (pairs * 0x0001000100010001ULL) >> 48;
    p += 8 * words;
    n -= 8 * words;
  }
  for (; n > 0; --n) count += static_cast<unsigned char>(*p++) >> 7;
  return count;
}

// Calls chunk(data, size) with the body in UTF-8, a piece at a time: CR LF
// after every line (the separators being CR, LF and CR LF), NUL dropped, a
// last line without a separator ended too. The pieces are about whole
// base64 lines long, and the body never exists whole here. Stops early when
// chunk returns false, and returns false then. With lf_only, lines end in LF
// alone.
template <typename ChunkFn>
bool ForEachBodyChunk(const LineText& text, ChunkFn&& chunk,
                      bool lf_only = false) {
  constexpr std::size_t kChunk = 57 * 1152;
  char buffer[kChunk + 2];
  std::size_t n = 0;
  const bool walked =
      text.ForEachRun([&](std::string_view lines, const LineText::Piece&) {
        const char* in = lines.data();
        const char* const end = in + lines.size();
        char last = '\n';
        while (in < end) {
          // The text up to the next control, as it is.
          const char* stop =
              FindControl(in, in + std::min<std::size_t>(end - in, kChunk - n));
          if (stop > in) {
            std::memcpy(buffer + n, in, stop - in);
            n += stop - in;
            last = stop[-1];
            in = stop;
          }
          if (in < end && static_cast<unsigned char>(*in) < 14) {
            char c = *in++;
            if (c == '\r' || c == '\n') {
              if (c == '\r' && in < end && *in == '\n') ++in;
              if (!lf_only) buffer[n++] = '\r';
              buffer[n++] = '\n';
              last = '\n';
            } else {
              // A NUL is dropped, but the line it stands on is still a line.
              if (c != '\0') buffer[n++] = c;
              last = c;
            }
          }
          if (n >= kChunk) {
            if (!chunk(buffer, n)) return false;
            n = 0;
          }
        }
        // Each run's last line is ended, also where the run does not end it.
        if (last != '\n') {
          if (!lf_only) buffer[n++] = '\r';
          buffer[n++] = '\n';
        }
        return true;
      });
  if (!walked) return false;
  return n == 0 || chunk(buffer, n);
}

// How the body goes out. GMime's own encoders run its content through a
// chain of filters octet by octet, which costs most of the time of a large
// message; the two common cases are written by the composer itself in one
// pass instead, and GMime still writes every header of the message and the
// part.
enum class BodyEncoding {
  k7Bit,    // ASCII with lines within 998 octets: sent as it is
  kBase64,  // much 8-bit text (Japanese UTF-8): base64, encoded here
  kGMime,   // a little 8-bit text or long ASCII lines: quoted-printable
};

// What the body's octets decide its encoding by: its size, the octets with
// the high bit set and the longest line (counted with its CR).
class BodyShape {
 public:
  // Adds octets of the body as it is sent, lines ending in LF.
  void Add(const char* data, std::size_t size) {
    size_ += size;
    eight_bit_ += CountEightBit(data, size);
    const char* const end = data + size;
    while (data < end) {
      const void* lf = std::memchr(data, '\n', end - data);
      if (!lf) {
        line_ += end - data;
        break;
      }
      line_ += static_cast<const char*>(lf) - data;
      if (line_ > longest_) longest_ = line_;
      line_ = 0;
      data = static_cast<const char*>(lf) + 1;
    }
  }

  // The shape of the body that ForEachBodyChunk makes of text, found
  // without making it: each line gains its CR LF, and NUL is dropped. The
  // shape of a mail file's body was counted when the file was read.
  static BodyShape OfNote(const LineText& text) {
    const LineText::Shape lines = text.shape();
    BodyShape shape;
    shape.size_ = lines.octets + 2 * lines.lines;
    shape.eight_bit_ = lines.eight_bit;
    // A line is counted with its CR.
    shape.longest_ = lines.lines > 0 ? lines.longest + 1 : 0;
    return shape;
  }

  std::size_t size() const { return size_; }

  BodyEncoding Encoding() const {
    std::size_t longest = line_ > longest_ ? line_ : longest_;
    // The counted length of a line includes its CR.
    if (eight_bit_ == 0 && longest <= 999) return BodyEncoding::k7Bit;
    // Past about one octet in six with the high bit set, base64 is the
    // shorter form, as GMime's own choice has it.
    if (eight_bit_ * 6 > size_) return BodyEncoding::kBase64;
    return BodyEncoding::kGMime;
  }

 private:
  std::size_t size_ = 0;
  std::size_t eight_bit_ = 0;
  std::size_t line_ = 0;
  std::size_t longest_ = 0;
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_COMPOSE_BODY_CHUNKS_H_
