#include "mailfile/utf8_check.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavrin {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// What a byte allows as the start of a UTF-8 sequence: the sequence's
// length (0 when the byte cannot start one) and the range of its second byte,
// which rules out overlong forms, surrogates and values beyond U+10FFFF.
struct Utf8Lead {
  std::uint8_t length;
  std::uint8_t lo;
  std::uint8_t hi;
};

constexpr std::array<Utf8Lead, 256> MakeUtf8Leads() {
  std::array<Utf8Lead, 256> leads{};
  for (int b = 0; b < 0x80; ++b) leads[b] = {1, 0, 0};
  for (int b = 0xC2; b <= 0xDF; ++b) leads[b] = {2, 0x80, 0xBF};
  for (int b = 0xE0; b <= 0xEF; ++b) leads[b] = {3, 0x80, 0xBF};
  for (int b = 0xF0; b <= 0xF4; ++b) leads[b] = {4, 0x80, 0xBF};
  leads[0xE0].lo = 0xA0;
  leads[0xED].hi = 0x9F;
  leads[0xF0].lo = 0x90;
  leads[0xF4].hi = 0x8F;
  return leads;
}

constexpr std::array<Utf8Lead, 256> kUtf8Leads = MakeUtf8Leads();

// One step over UTF-8: the length of the well-formed sequence at the start of
// p, or, when it is ill-formed, the length of its maximal ill-formed subpart
// (at least 1), which is what one U+FFFD stands for.
struct Utf8Step {
  std::size_t length;
  bool valid;
};

inline Utf8Step ScanUtf8(const unsigned char* p, std::size_t n) {
  const Utf8Lead& lead = kUtf8Leads[p[0]];
  if (lead.length == 1) return {1, true};
  if (lead.length == 0) return {1, false};
  if (n < 2 || p[1] < lead.lo || p[1] > lead.hi) return {1, false};
  for (std::size_t i = 2; i < lead.length; ++i) {
    if (i >= n || (p[i] & 0xC0) != 0x80) return {i, false};
  }
  return {lead.length, true};
}

// Validation runs as a shift-based automaton: each state is a multiple of 6
// and kUtf8Dfa[byte] holds, at bit offset `state`, the next state. One load
// and one shift per byte, without branches, keeps large files fast.
enum Utf8State : int {
  kAccept = 0,
  kReject = 1,
  kNeed1 = 2,
  kNeed2 = 3,
  kNeed3 = 4,
  kAfterE0 = 5,  // second byte A0..BF (no overlong forms)
  kAfterED = 6,  // second byte 80..9F (no surrogates)
  kAfterF0 = 7,  // second byte 90..BF (no overlong forms)
  kAfterF4 = 8,  // second byte 80..8F (nothing beyond U+10FFFF)
};

constexpr int NextUtf8State(int state, int b) {
  const bool trail = b >= 0x80 && b <= 0xBF;
  switch (state) {
    case kAccept:
      if (b < 0x80) return kAccept;
      if (b >= 0xC2 && b <= 0xDF) return kNeed1;
      if (b == 0xE0) return kAfterE0;
      if (b == 0xED) return kAfterED;
      if (b >= 0xE1 && b <= 0xEF) return kNeed2;
      if (b == 0xF0) return kAfterF0;
      if (b >= 0xF1 && b <= 0xF3) return kNeed3;
      if (b == 0xF4) return kAfterF4;
      return kReject;
    case kNeed1:
      return trail ? kAccept : kReject;
    case kNeed2:
      return trail ? kNeed1 : kReject;
    case kNeed3:
      return trail ? kNeed2 : kReject;
    case kAfterE0:
      return b >= 0xA0 && b <= 0xBF ? kNeed1 : kReject;
    case kAfterED:
      return b >= 0x80 && b <= 0x9F ? kNeed1 : kReject;
    case kAfterF0:
      return b >= 0x90 && b <= 0xBF ? kNeed2 : kReject;
    case kAfterF4:
      return b >= 0x80 && b <= 0x8F ? kNeed2 : kReject;
    default:
      return kReject;
  }
}

constexpr std::array<std::uint64_t, 256> MakeUtf8Dfa() {
  std::array<std::uint64_t, 256> dfa{};
  for (int b = 0; b < 256; ++b) {
    for (int state = kAccept; state <= kAfterF4; ++state) {
      dfa[b] |= std::uint64_t(NextUtf8State(state, b) * 6) << (state * 6);
    }
  }
  return dfa;
}

constexpr std::array<std::uint64_t, 256> kUtf8Dfa = MakeUtf8Dfa();

// Whether p[0, n) is well-formed UTF-8, one automaton step per byte.
bool IsValidUtf8Run(const unsigned char* p, std::size_t n) {
  std::uint64_t state = kAccept;
  std::size_t i = 0;
  while (i < n) {
    // Mail text is often ASCII: skip it eight bytes at a time.
    std::uint64_t word;
    if (state == kAccept && n - i >= 8 &&
        (std::memcpy(&word, p + i, sizeof word),
         (word & 0x8080808080808080ULL) == 0)) {
      i += 8;
      continue;
    }
    // The reject state is sticky, so it is looked at once per block.
    const std::size_t end = n - i > 64 ? i + 64 : n;
    for (; i < end; ++i) state = kUtf8Dfa[p[i]] >> (state & 63);
    state &= 63;
    if (state == kReject * 6) return false;
  }
  return state == kAccept;
}

// Whether p[0, n) is ASCII; n is a multiple of 8.
inline bool IsAscii(const unsigned char* p, std::size_t n) {
  std::uint64_t any = 0;
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    any |= word;
  }
  return (any & 0x8080808080808080ULL) == 0;
}

// Each automaton step waits for the one before it, so one walk over a large
// text runs at the latency of a step. Cut at bytes that are not trail bytes
// (80..BF), the text is valid exactly when every piece is: in valid text
// such a byte starts a sequence, and valid pieces join into valid text. The
// pieces are walked side by side, their steps independent of each other.
bool IsValidUtf8Lanes(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  constexpr std::size_t kLanes = 4;
  if (n < 4096) return IsValidUtf8Run(p, n);
  std::size_t cut[kLanes + 1];
  cut[0] = 0;
  cut[kLanes] = n;
  for (std::size_t lane = 1; lane < kLanes; ++lane) {
    std::size_t at = n / kLanes * lane;
    // At most three trail bytes follow a lead in valid text; past that the
    // text is invalid anyway, and any cut still gives the right answer for
    // the first piece that holds the fault.
    for (int step = 0; step < 4 && (p[at] & 0xC0) == 0x80; ++step) ++at;
    cut[lane] = at;
  }
  std::size_t length = n;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    length = std::min(length, cut[lane + 1] - cut[lane]);
  }
  const unsigned char* const p0 = p + cut[0];
  const unsigned char* const p1 = p + cut[1];
  const unsigned char* const p2 = p + cut[2];
  const unsigned char* const p3 = p + cut[3];
  std::uint64_t s0 = kAccept, s1 = kAccept, s2 = kAccept, s3 = kAccept;
  std::size_t i = 0;
  while (i < length) {
    const std::size_t end = length - i > 256 ? i + 256 : length;
    if (end - i == 256 && (s0 | s1 | s2 | s3) == kAccept &&
        IsAscii(p0 + i, 256) && IsAscii(p1 + i, 256) && IsAscii(p2 + i, 256) &&
        IsAscii(p3 + i, 256)) {
      i = end;
      continue;
    }
    for (; i < end; ++i) {
      s0 = kUtf8Dfa[p0[i]] >> (s0 & 63);
      s1 = kUtf8Dfa[p1[i]] >> (s1 & 63);
      s2 = kUtf8Dfa[p2[i]] >> (s2 & 63);
      s3 = kUtf8Dfa[p3[i]] >> (s3 & 63);
    }
    s0 &= 63;
    s1 &= 63;
    s2 &= 63;
    s3 &= 63;
    if (s0 == kReject * 6 || s1 == kReject * 6 || s2 == kReject * 6 ||
        s3 == kReject * 6) {
      return false;
    }
  }
  // Each piece's rest, from the state its walk reached.
  const std::uint64_t states[kLanes] = {s0, s1, s2, s3};
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    std::uint64_t state = states[lane];
    for (std::size_t at = cut[lane] + length; at < cut[lane + 1]; ++at) {
      state = kUtf8Dfa[p[at]] >> (state & 63);
    }
    if ((state & 63) != kAccept) return false;
  }
  return true;
}

#if defined(__x86_64__)
// Checks UTF-8 sixteen octets at a time with SSSE3, after Keiser and
// Lemire, "Validating UTF-8 In Less Than One Instruction Per Byte" (2021).
// Each octet is judged with the one before it: three table lookups, by the
// high and low half of the previous octet and the high half of this one,
// give the faults the pair can show (a lead without its trail, a trail
// without a lead, overlong forms, surrogates, values past U+10FFFF), and a
// trail that must be the third or fourth octet of a sequence is told by the
// two and three octets before it.
namespace utf8_ssse3 {

constexpr std::uint8_t kTooShort = 1 << 0;      // lead, then no trail
constexpr std::uint8_t kTooLong = 1 << 1;       // ASCII, then a trail
constexpr std::uint8_t kOverlong3 = 1 << 2;     // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;      // F4 90..BF, F5..FF
constexpr std::uint8_t kSurrogate = 1 << 4;     // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;     // C0, C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5.. 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;      // trail, then trail
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("ssse3"))) inline __m128i Table(
    std::uint8_t t0, std::uint8_t t1, std::uint8_t t2, std::uint8_t t3,
    std::uint8_t t4, std::uint8_t t5, std::uint8_t t6, std::uint8_t t7,
    std::uint8_t t8, std::uint8_t t9, std::uint8_t t10, std::uint8_t t11,
    std::uint8_t t12, std::uint8_t t13, std::uint8_t t14, std::uint8_t t15) {
  return _mm_setr_epi8(char(t0), char(t1), char(t2), char(t3), char(t4),
                       char(t5), char(t6), char(t7), char(t8), char(t9),
                       char(t10), char(t11), char(t12), char(t13), char(t14),
                       char(t15));
}

struct Checker {
  __m128i error = _mm_setzero_si128();
  __m128i previous = _mm_setzero_si128();
  __m128i incomplete = _mm_setzero_si128();

  __attribute__((target("ssse3"))) void Add(__m128i input) {
    if (_mm_movemask_epi8(input) == 0) {
      // ASCII: only a sequence left open by the block before is a fault.
      error = _mm_or_si128(error, incomplete);
      previous = input;
      incomplete = _mm_setzero_si128();
      return;
    }
    const __m128i low_nibble = _mm_set1_epi8(0x0F);
    const __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
    const __m128i byte_1_high = _mm_shuffle_epi8(
        Table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
              kTooLong, kTooLong, kTwoConts, kTwoConts, kTwoConts, kTwoConts,
              kTooShort | kOverlong2, kTooShort,
              kTooShort | kOverlong3 | kSurrogate,
              kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
        _mm_and_si128(_mm_srli_epi16(prev1, 4), low_nibble));
    constexpr std::uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
    const __m128i byte_1_low = _mm_shuffle_epi8(
        Table(kCarry | kOverlong3 | kOverlong2 | kOverlong4,
              kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge, kLarge,
              kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
              kLarge | kSurrogate, kLarge, kLarge),
        _mm_and_si128(prev1, low_nibble));
    constexpr std::uint8_t kTrail80 = kTooLong | kOverlong2 | kTwoConts |
                                      kOverlong3 | kTooLarge1000 | kOverlong4;
    constexpr std::uint8_t kTrail90 =
        kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
    constexpr std::uint8_t kTrailA0 =
        kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
    const __m128i byte_2_high = _mm_shuffle_epi8(
        Table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
              kTooShort, kTooShort, kTrail80, kTrail90, kTrailA0, kTrailA0,
              kTooShort, kTooShort, kTooShort, kTooShort),
        _mm_and_si128(_mm_srli_epi16(input, 4), low_nibble));
    const __m128i special =
        _mm_and_si128(_mm_and_si128(byte_1_high, byte_1_low), byte_2_high);
    // A trail two after a lead of three or four octets, or three after a
    // lead of four, is expected: there the pair rule's kTwoConts is right.
    const __m128i prev2 = _mm_alignr_epi8(input, previous, 14);
    const __m128i prev3 = _mm_alignr_epi8(input, previous, 13);
    const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(0xE0 - 0x80));
    const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(0xF0 - 0x80));
    const __m128i must_continue =
        _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(char(0x80)));
    error = _mm_or_si128(error, _mm_xor_si128(must_continue, special));
    // A lead in the last three octets whose sequence runs past the block.
    incomplete = _mm_subs_epu8(
        input, Table(255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                     255, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1));
    previous = input;
  }

  // Whether a fault has been found in the blocks so far.
  __attribute__((target("ssse3"))) bool Failed() const {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) !=
           0xFFFF;
  }

  // Whether the blocks so far are well-formed and end no sequence early.
  __attribute__((target("ssse3"))) bool Valid() const {
    const __m128i all = _mm_or_si128(error, incomplete);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(all, _mm_setzero_si128())) ==
           0xFFFF;
  }
};

// Whether p[0, n) is well-formed UTF-8; with shapes, the lines' shape is
// counted in the same pass, while the octets are at hand.
__attribute__((target("ssse3"))) bool IsValid(const unsigned char* p,
                                              std::size_t n,
                                              ShapeCounter* shapes) {
  Checker checker;
  const char* const text = reinterpret_cast<const char*>(p);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    const __m128i c =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
    const __m128i d =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
    checker.Add(a);
    checker.Add(b);
    checker.Add(c);
    checker.Add(d);
    if (shapes) {
      shapes->AddVector(text + i, a);
      shapes->AddVector(text + i + 16, b);
      shapes->AddVector(text + i + 32, c);
      shapes->AddVector(text + i + 48, d);
    }
    // A fault stays found, so it is looked at now and then, not each time.
    if ((i & 0xFFFF) == 0 && checker.Failed()) return false;
  }
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    checker.Add(v);
    if (shapes) shapes->AddVector(text + i, v);
  }
  if (shapes) shapes->AddBytes(text + i, n - i);
  if (i < n) {
    // The rest, padded with NUL (ASCII): a sequence it leaves open is then
    // a fault, as at the end of the text.
    alignas(16) unsigned char tail[16] = {};
    std::memcpy(tail, p + i, n - i);
    checker.Add(_mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
  }
  return checker.Valid();
}

}  // namespace utf8_ssse3
#endif

}  // namespace

bool IsValidUtf8(std::string_view text, std::optional<LineText::Shape>* shape) {
#if defined(__x86_64__)
  static const bool ssse3 = HasSsse3();
  if (ssse3) {
    ShapeCounter shapes;
    const bool valid =
        utf8_ssse3::IsValid(reinterpret_cast<const unsigned char*>(text.data()),
                            text.size(), shape ? &shapes : nullptr);
    if (shape && valid) *shape = shapes.Finish();
    return valid;
  }
#endif
  return IsValidUtf8Lanes(text);
}

std::size_t CountInvalidUtf8(std::string_view text,
                             std::vector<std::size_t>* offsets,
                             std::size_t stop_after_bad) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t bad = 0;
  std::size_t i = 0;
  while (i < text.size() && bad <= stop_after_bad) {
    if (p[i] < 0x80) {
      // Mail text is mostly ASCII: it is passed eight octets at a time.
      std::uint64_t word;
      while (text.size() - i >= 8 && (std::memcpy(&word, p + i, sizeof word),
                                      (word & 0x8080808080808080ULL) == 0)) {
        i += 8;
      }
      while (i < text.size() && p[i] < 0x80) ++i;
      continue;
    }
    Utf8Step step = ScanUtf8(p + i, text.size() - i);
    if (!step.valid) {
      bad += step.length;
      if (offsets) offsets->push_back(i);
    }
    i += step.length;
  }
  return bad;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    Utf8Step step = ScanUtf8(p + i, text.size() - i);
    if (step.valid) {
      out.append(text.data() + i, step.length);
    } else {
      out.append(kReplacement);
    }
    i += step.length;
  }
  return out;
}

}  // namespace tavrin
