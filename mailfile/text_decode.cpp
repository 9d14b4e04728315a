#include "mailfile/text_decode.h"

#include <iconv.h>
#include <langinfo.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/iconv_handle.h"
#include "common/read_file.h"
#include "common/text.h"
#include "mailfile/jis_text.h"
#include "mailfile/legacy_threads.h"
#include "mailfile/utf8_check.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrin {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::size_t kConvertChunk = std::size_t{1} << 20;

// Converts text from the character set `from` into UTF-8, each offending
// byte becoming U+FFFD (its offset going to offsets) and the conversion
// going on. Fails when iconv does not know the character set.
std::optional<std::string> Convert(std::string_view text, const char* from,
                                   std::vector<std::size_t>* offsets) {
  IconvHandle cd("UTF-8", from);
  if (!cd.ok()) return std::nullopt;
  // Japanese double-byte text grows by half in UTF-8, so that much is
  // reserved; the size follows the output a chunk at a time so that memory
  // is only touched as it is used.
  std::string out;
  out.reserve(text.size() + text.size() / 2 + 16);
  out.resize(std::min(out.capacity(), kConvertChunk));
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  std::size_t used = 0;
  bool flushing = false;
  for (;;) {
    char* dst = out.data() + used;
    std::size_t out_left = out.size() - used;
    std::size_t rc = flushing
                         ? iconv(cd.get(), nullptr, nullptr, &dst, &out_left)
                         : iconv(cd.get(), &in, &in_left, &dst, &out_left);
    used = out.size() - out_left;
    if (rc != static_cast<std::size_t>(-1)) {
      if (flushing) break;
      flushing = true;  // emit any shift sequence a stateful set still owes
      continue;
    }
    if (errno == E2BIG || out_left < kReplacement.size()) {
      const std::size_t room = out.capacity() - out.size();
      out.resize(out.size() +
                 (room >= 16 ? std::min(room, kConvertChunk) : kConvertChunk));
      continue;
    }
    if (errno != EILSEQ && errno != EINVAL) return std::nullopt;
    if (offsets) offsets->push_back(in - text.data());
    out.replace(used, kReplacement.size(), kReplacement);
    used += kReplacement.size();
    ++in;
    --in_left;
  }
  out.resize(used);
  return out;
}

bool IsUtf8Codeset(std::string_view codeset) {
  const std::string upper = UpperAscii(codeset);
  return upper == "UTF-8" || upper == "UTF8";
}

// The C and POSIX locales name plain ASCII; scripts run from cron usually get
// it. Mail files there are still UTF-8, CP932 or EUC-JP, so it is read like
// UTF-8.
bool IsAsciiCodeset(std::string_view codeset) {
  const std::string upper = UpperAscii(codeset);
  return upper == "ANSI_X3.4-1968" || upper == "ASCII" || upper == "US-ASCII" ||
         upper.empty();
}

// Shift_JIS as Windows writes it is CP932, a superset with NEC and IBM
// characters and the Windows mapping of ～ and friends.
bool IsShiftJisCodeset(std::string_view codeset) {
  const std::string upper = UpperAscii(codeset);
  return upper == "SHIFT_JIS" || upper == "SHIFT-JIS" || upper == "SJIS" ||
         upper == "MS_KANJI" || upper == "CSSHIFTJIS";
}

bool IsEucJpCodeset(std::string_view codeset) {
  const std::string upper = UpperAscii(codeset);
  return upper == "EUC-JP" || upper == "EUCJP" || upper == "UJIS";
}

// The numbers (from 1) of the lines of text that hold the given byte
// offsets, which are in increasing order; each line once. A line ends at
// CR LF, LF or a lone CR, bytes that mean the same in UTF-8, CP932 and
// EUC-JP.
std::vector<std::size_t> LinesOf(std::string_view text,
                                 const std::vector<std::size_t>& offsets) {
  std::vector<std::size_t> lines;
  std::size_t line = 1;
  std::size_t pos = 0;
  for (std::size_t offset : offsets) {
    for (; pos < offset && pos < text.size(); ++pos) {
      if (text[pos] == '\n' || (text[pos] == '\r' && (pos + 1 >= text.size() ||
                                                      text[pos + 1] != '\n'))) {
        ++line;
      }
    }
    if (lines.empty() || lines.back() != line) lines.push_back(line);
  }
  return lines;
}

bool HasNonAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Where a line of bytes starts and where its line end is.
struct LineSpan {
  std::size_t begin;
  std::size_t end;
};

// Where the first CR or LF in bytes from `from` on is, or bytes.size().
// Every line of a large file is looked at, so sixteen octets at a time.
std::size_t FindLineEnd(std::string_view bytes, std::size_t from) {
  const char* const p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int ends = _mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    if (ends != 0) return i + std::countr_zero(static_cast<unsigned>(ends));
  }
#endif
  while (i < n && p[i] != '\r' && p[i] != '\n') ++i;
  return i;
}

// The lines of bytes that are valid UTF-8 holding more than ASCII: in a
// file otherwise in CP932 or EUC-JP, lines pasted in from UTF-8 text.
std::vector<LineSpan> PastedUtf8Lines(std::string_view bytes) {
  std::vector<LineSpan> lines;
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    const std::size_t end = FindLineEnd(bytes, begin);
    std::string_view line = bytes.substr(begin, end - begin);
    if (HasNonAscii(line) && IsValidUtf8(line)) lines.push_back({begin, end});
    begin = end + 1;
  }
  return lines;
}

// Calls part(offset, text) for each run of bytes between the pasted lines
// and line(offset, text) for each pasted line, in file order.
template <typename Part, typename Line>
void ForEachPart(std::string_view bytes, const std::vector<LineSpan>& pasted,
                 Part&& part, Line&& line) {
  std::size_t done = 0;
  for (const LineSpan& span : pasted) {
    part(done, bytes.substr(done, span.begin - done));
    line(span.begin, bytes.substr(span.begin, span.end - span.begin));
    done = span.end;
  }
  part(done, bytes.substr(done));
}

// bytes read as CP932, or as EUC-JP when eucjp is true, the pasted lines
// kept as they are; the text is appended to out and the offsets of the
// octets it cannot decode to offsets, when they are given. Stops once more
// than stop_after_bad octets could not be decoded.
EucJpReading ReadAround(bool eucjp, std::string_view bytes,
                        const std::vector<LineSpan>& pasted, std::string* out,
                        std::vector<std::size_t>* offsets,
                        std::size_t stop_after_bad) {
  EucJpReading total;
  ForEachPart(
      bytes, pasted,
      [&](std::size_t at, std::string_view text) {
        if (total.bad > stop_after_bad) return;
        const std::size_t first = offsets ? offsets->size() : 0;
        const std::size_t left = stop_after_bad - total.bad;
        if (eucjp) {
          const EucJpReading reading = ReadEucJp(text, out, offsets, left);
          total.bad += reading.bad;
          total.characters += reading.characters;
          total.kana += reading.kana;
        } else {
          total.bad += ReadCp932(text, out, offsets, left);
        }
        for (std::size_t k = first; offsets && k < offsets->size(); ++k) {
          (*offsets)[k] += at;
        }
      },
      [&](std::size_t, std::string_view line) {
        if (out) out->append(line);
      });
  return total;
}

// How many threads read bytes: one for a small file, else up to four.
unsigned ReadThreads(std::string_view bytes) {
  constexpr unsigned kMostThreads = 4;
  if (bytes.size() < kThreadedReadFrom) return 1;
  return std::min(kMostThreads,
                  std::max(1u, std::thread::hardware_concurrency()));
}

// ReadIso2022Jp, on a few threads for a large file; give_back as for
// ReadInSlices. With sliced, a large file's text is left in its slices
// there (see SliceOnThreads), and the text returned is empty.
std::optional<std::string> ReadJis(std::string_view bytes, bool give_back,
                                   std::optional<SlicedText>* sliced) {
  const unsigned threads = ReadThreads(bytes);
  if (threads > 1 && sliced) {
    SlicedText slices;
    if (!SliceOnThreads(LegacyCode::kIso2022Jp, bytes, give_back, slices,
                        nullptr, threads)) {
      return std::nullopt;
    }
    *sliced = std::move(slices);
    return std::string();
  }
  if (threads > 1) return ReadIso2022JpOnThreads(bytes, give_back, threads);
  return ReadIso2022Jp(bytes);
}

// Reads bytes as CP932, or as EUC-JP when eucjp is true, appending the text
// to out, in slices cut after a line end: no character of either set holds
// a line end, so the slices read as the whole would. With give_back, bytes
// are a file map, and the pages of each slice are given back once it is
// read, so that the file and its text are not held at once. Returns what
// the reading found (for CP932 only its undecodable octets). A large file
// is read on a few threads, to the same text; with sliced, that text is
// left in its slices there (see SliceOnThreads) and out stays empty.
EucJpReading ReadInSlices(bool eucjp, std::string_view bytes, bool give_back,
                          std::string& out, std::vector<std::size_t>* offsets,
                          std::optional<SlicedText>* sliced) {
  constexpr std::size_t kSlice = std::size_t{8} << 20;
  const unsigned threads = ReadThreads(bytes);
  if (out.empty() && threads > 1 && sliced) {
    SlicedText slices;
    const EucJpReading reading =
        *SliceOnThreads(eucjp ? LegacyCode::kEucJp : LegacyCode::kCp932, bytes,
                        give_back, slices, offsets, threads);
    *sliced = std::move(slices);
    return reading;
  }
  if (out.empty() && threads > 1) {
    return ReadOnThreads(eucjp, bytes, give_back, out, offsets, threads);
  }
  if (out.empty()) {
    out.reserve(bytes.size() + bytes.size() / 2 + 16);
    AdviseHugePages(out);
  }
  EucJpReading total;
  const char* given_back = bytes.data();
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t end = bytes.size();
    if (end - done > kSlice) {
      const std::size_t lf = bytes.find('\n', done + kSlice);
      if (lf != std::string_view::npos) end = lf + 1;
    }
    const std::string_view slice = bytes.substr(done, end - done);
    const std::size_t first = offsets ? offsets->size() : 0;
    if (eucjp) {
      const EucJpReading reading = ReadEucJp(slice, &out, offsets);
      total.bad += reading.bad;
      total.characters += reading.characters;
      total.kana += reading.kana;
    } else {
      total.bad += ReadCp932(slice, &out, offsets);
    }
    for (std::size_t k = first; offsets && k < offsets->size(); ++k) {
      (*offsets)[k] += done;
    }
    if (give_back) given_back = GiveBackPages(given_back, bytes.data() + end);
    done = end;
  }
  return total;
}

// Whether a file's EUC-JP reading looks like Japanese text: at least one
// in four of its characters beyond ASCII are hiragana or katakana. Japanese
// prose is full of them (a third to a half of its characters), while the
// one kind of CP932 file that also reads cleanly as EUC-JP, half-width
// katakana (octets A1-DF), pairs into kanji there and shows kana only where
// a half-width comma or middle dot starts a pair.
bool PlausiblyEucJp(const EucJpReading& euc) {
  return euc.characters > 0 && euc.kana * 4 >= euc.characters;
}

// Writes bytes read as CP932, or as EUC-JP when eucjp is true, into out,
// the pasted lines as they are; returns what the reading found. sliced as
// for ReadInSlices, where there are no pasted lines.
EucJpReading WriteLegacy(bool eucjp, std::string_view bytes,
                         const std::vector<LineSpan>& pasted, bool give_back,
                         std::string& out, std::vector<std::size_t>* offsets,
                         std::optional<SlicedText>* sliced) {
  if (pasted.empty())
    return ReadInSlices(eucjp, bytes, give_back, out, offsets, sliced);
  out.reserve(bytes.size() + bytes.size() / 2 + 16);
  return ReadAround(eucjp, bytes, pasted, &out, offsets, SIZE_MAX);
}

enum class Reading { kUtf8, kCp932, kEucJp };

// Which reading the rule below likely gives a file, judged on its first
// 64 KiB the way the rule judges the whole: the readings are then done in
// the order that is cheapest when the guess is right. Only the work, never
// the result, depends on it.
Reading Guess(std::string_view bytes) {
  const std::string_view sample = bytes.substr(0, std::size_t{64} << 10);
  const std::size_t utf8_bad = CountInvalidUtf8(sample);
  const std::size_t cp932_bad = ReadCp932(sample, nullptr);
  const EucJpReading euc = ReadEucJp(sample, nullptr);
  const bool eucjp =
      euc.bad < cp932_bad || (euc.bad == cp932_bad && PlausiblyEucJp(euc));
  const std::size_t legacy_bad = eucjp ? euc.bad : cp932_bad;
  if (utf8_bad <= legacy_bad && !(euc.bad == utf8_bad && PlausiblyEucJp(euc))) {
    return Reading::kUtf8;
  }
  return eucjp ? Reading::kEucJp : Reading::kCp932;
}

// Under a UTF-8 (or C) locale a file that is not valid UTF-8 may be UTF-8
// still, or CP932, or EUC-JP, and one bad byte must not decide between
// them. The reading that leaves the fewest bytes undecodable wins, in two
// steps:
// 1. UTF-8, or one of the other two: UTF-8 unless CP932 or EUC-JP leaves
//    fewer bytes undecodable than it, or EUC-JP as few and plausibly.
// 2. CP932 or EUC-JP, judged on the file without its lines that are valid
//    UTF-8 beyond ASCII (pasted in from UTF-8 text; they stay UTF-8):
//    CP932 unless EUC-JP leaves fewer bytes undecodable, or as few and
//    plausibly.
// So a file that decodes cleanly as CP932 stays CP932 unless it decodes as
// cleanly as EUC-JP and is plausibly EUC-JP. Only the bytes the chosen
// reading cannot decode become U+FFFD.
//
// A large file is read few times: the likely winner is written at once
// (CP932 or EUC-JP with the file's pages given back as it goes), and every
// other reading is counted only as far as it can still beat it. sliced as
// for ReadInSlices.
std::string DecodeUtf8Locale(std::string_view bytes, bool give_back,
                             std::vector<std::size_t>* offsets,
                             std::optional<SlicedText>* sliced) {
  const Reading guess = Guess(bytes);
  if (guess == Reading::kUtf8) {
    const std::size_t utf8_bad = CountInvalidUtf8(bytes);
    const std::size_t cp932_bad = ReadCp932(bytes, nullptr, nullptr, utf8_bad);
    const EucJpReading euc = ReadEucJp(bytes, nullptr, nullptr, utf8_bad);
    if (cp932_bad >= utf8_bad && euc.bad >= utf8_bad &&
        !(euc.bad == utf8_bad && PlausiblyEucJp(euc))) {
      if (offsets) CountInvalidUtf8(bytes, offsets);
      return ReplaceInvalidUtf8(bytes);
    }
  }
  const bool eucjp_first = guess == Reading::kEucJp;
  const std::vector<LineSpan> pasted = PastedUtf8Lines(bytes);
  std::string text;
  std::vector<std::size_t> written_offsets;
  std::vector<std::size_t>* wanted = offsets ? &written_offsets : nullptr;
  const EucJpReading written_around =
      WriteLegacy(eucjp_first, bytes, pasted, give_back, text, wanted, sliced);
  const EucJpReading written_whole =
      pasted.empty()
          ? written_around
          : ReadAround(eucjp_first, bytes, {}, nullptr, nullptr, SIZE_MAX);
  // 1. Whether UTF-8 wins: then it leaves no more undecodable octets than
  // the written reading, and the other one, counted as far as it can beat
  // UTF-8, does not beat it either.
  const std::size_t utf8_bad =
      CountInvalidUtf8(bytes, nullptr, written_whole.bad);
  if (utf8_bad <= written_whole.bad) {
    const EucJpReading other =
        ReadAround(!eucjp_first, bytes, {}, nullptr, nullptr, utf8_bad);
    const EucJpReading& euc = eucjp_first ? written_whole : other;
    const std::size_t cp932_bad = eucjp_first ? other.bad : written_whole.bad;
    if (cp932_bad >= utf8_bad && euc.bad >= utf8_bad &&
        !(euc.bad == utf8_bad && PlausiblyEucJp(euc))) {
      std::string().swap(text);
      if (sliced) sliced->reset();
      if (offsets) CountInvalidUtf8(bytes, offsets);
      return ReplaceInvalidUtf8(bytes);
    }
  }
  // 2. CP932 or EUC-JP, the one not written counted as far as it can beat
  // the written one.
  const EucJpReading other_around = ReadAround(
      !eucjp_first, bytes, pasted, nullptr, nullptr, written_around.bad);
  const EucJpReading& euc = eucjp_first ? written_around : other_around;
  const std::size_t cp932_bad =
      eucjp_first ? other_around.bad : written_around.bad;
  const bool eucjp =
      euc.bad < cp932_bad || (euc.bad == cp932_bad && PlausiblyEucJp(euc));
  if (eucjp != eucjp_first) {
    std::string().swap(text);
    if (sliced) sliced->reset();
    written_offsets.clear();
    WriteLegacy(eucjp, bytes, pasted, give_back, text, wanted, sliced);
  }
  if (offsets) *offsets = std::move(written_offsets);
  return text;
}

// Reads bytes as a UTF-8 locale does: valid UTF-8 as it is.
std::string ReadInUtf8Locale(std::string_view bytes, bool give_back,
                             std::vector<std::size_t>* offsets,
                             std::optional<SlicedText>* sliced = nullptr) {
  if (IsValidUtf8(bytes)) return std::string(bytes);
  return DecodeUtf8Locale(bytes, give_back, offsets, sliced);
}

void DropBom(std::string& text) {
  if (text.starts_with(kBom)) text.erase(0, kBom.size());
}

// DecodeToUtf8 for bytes that are not ISO-2022-JP; give_back as for
// ReadInSlices, and sliced too under a UTF-8 or ASCII locale (elsewhere a
// byte order mark is dropped from the text made, which is then whole).
std::string DecodeInLocale(std::string_view bytes, const std::string& codeset,
                           bool give_back, std::vector<std::size_t>* bad_lines,
                           std::optional<SlicedText>* sliced = nullptr) {
  std::string text;
  std::vector<std::size_t> offsets;
  std::vector<std::size_t>* wanted = bad_lines ? &offsets : nullptr;
  if (IsUtf8Codeset(codeset) || IsAsciiCodeset(codeset)) {
    if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
    text = ReadInUtf8Locale(bytes, give_back, wanted, sliced);
  } else if (IsEucJpCodeset(codeset) || IsShiftJisCodeset(codeset)) {
    ReadInSlices(IsEucJpCodeset(codeset), bytes, give_back, text, wanted,
                 nullptr);
    DropBom(text);
  } else {
    std::optional<std::string> converted =
        Convert(bytes, codeset.c_str(), wanted);
    // A character set iconv does not know is read as a UTF-8 locale would.
    if (converted) {
      text = std::move(*converted);
    } else {
      offsets.clear();
      text = ReadInUtf8Locale(bytes, give_back, wanted);
    }
    DropBom(text);
  }
  if (bad_lines) *bad_lines = LinesOf(bytes, offsets);
  return text;
}

}  // namespace

std::string LocaleCodeset() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset ? std::string(codeset) : std::string();
}

std::string DecodeToUtf8(std::string bytes, const std::string& codeset,
                         std::vector<std::size_t>* bad_lines) {
  if (std::optional<std::string> jis = ReadJis(bytes, false, nullptr)) {
    if (bad_lines) bad_lines->clear();
    return std::move(*jis);
  }
  // Valid UTF-8 is handed back in its own buffer.
  if (IsUtf8Codeset(codeset) || IsAsciiCodeset(codeset)) {
    const std::size_t bom = bytes.starts_with(kBom) ? kBom.size() : 0;
    if (IsValidUtf8(std::string_view(bytes).substr(bom))) {
      bytes.erase(0, bom);
      if (bad_lines) bad_lines->clear();
      return bytes;
    }
  }
  return DecodeInLocale(bytes, codeset, false, bad_lines);
}

std::optional<std::string> DecodeToUtf8InPlace(
    std::string_view bytes, const std::string& codeset, InPlaceText& found,
    std::vector<std::size_t>* bad_lines) {
  found.bom = 0;
  found.shape.reset();
  found.sliced.reset();
  std::optional<SlicedText>* sliced = found.mapped ? &found.sliced : nullptr;
  if (std::optional<std::string> jis = ReadJis(bytes, found.mapped, sliced)) {
    if (bad_lines) bad_lines->clear();
    return jis;
  }
  if (IsUtf8Codeset(codeset) || IsAsciiCodeset(codeset)) {
    const std::size_t skip = bytes.starts_with(kBom) ? kBom.size() : 0;
    const std::string_view text = bytes.substr(skip);
    // Cut right after a line end, which is ASCII, the text is valid
    // exactly when both parts are.
    const std::size_t from = std::min(
        found.shape_from - std::min(found.shape_from, skip), text.size());
    if (IsValidUtf8(text.substr(0, from)) &&
        IsValidUtf8(text.substr(from), &found.shape)) {
      found.bom = skip;
      if (bad_lines) bad_lines->clear();
      return std::nullopt;
    }
    found.shape.reset();
  }
  return DecodeInLocale(bytes, codeset, found.mapped, bad_lines, sliced);
}

}  // namespace tavrin
