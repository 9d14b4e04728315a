#include "mailfile/text_decode.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/iconv_handle.h"
#include "common/text.h"
#include "mailfile/jis_text.h"
#include "mailfile/utf8_check.h"

namespace tavrin {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::size_t kConvertChunk = std::size_t{1} << 20;

// Converts text from the character set `from` into UTF-8. With `strict`,
// any invalid or incomplete input makes the whole conversion fail; without
// it, each offending byte becomes U+FFFD and conversion goes on. Fails also
// when iconv does not know the character set.
std::optional<std::string> Convert(
    std::string_view text, const char* from, bool strict,
    std::vector<std::size_t>* offsets = nullptr) {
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
    if (strict || (errno != EILSEQ && errno != EINVAL)) return std::nullopt;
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
// it. Mail files there are still UTF-8 or CP932, so it is read like UTF-8.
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
// CR LF, LF or a lone CR, bytes that mean the same in UTF-8 and CP932.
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

// The lines of bytes that are valid UTF-8 holding more than ASCII: in a
// file otherwise in CP932 or EUC-JP, lines pasted in from UTF-8 text.
std::vector<LineSpan> PastedUtf8Lines(std::string_view bytes) {
  std::vector<LineSpan> lines;
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", begin);
    if (end == std::string_view::npos) end = bytes.size();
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

// bytes read as CP932, the pasted lines kept as they are; the offsets of
// the bytes it cannot decode go to offsets.
std::string Cp932Around(std::string_view bytes,
                        const std::vector<LineSpan>& pasted,
                        std::vector<std::size_t>& offsets) {
  std::string out;
  ForEachPart(
      bytes, pasted,
      [&](std::size_t at, std::string_view text) {
        std::vector<std::size_t> part;
        if (std::optional<std::string> converted =
                Convert(text, "CP932", false, &part)) {
          out += *converted;
        }
        for (std::size_t offset : part) offsets.push_back(at + offset);
      },
      [&](std::size_t, std::string_view line) { out.append(line); });
  return out;
}

// The same for EUC-JP; with out null, only what the reading finds.
EucJpReading EucJpAround(std::string_view bytes,
                         const std::vector<LineSpan>& pasted, std::string* out,
                         std::vector<std::size_t>* offsets) {
  EucJpReading total;
  ForEachPart(
      bytes, pasted,
      [&](std::size_t at, std::string_view text) {
        std::vector<std::size_t> part;
        const EucJpReading reading =
            ReadEucJp(text, out, offsets ? &part : nullptr);
        total.bad += reading.bad;
        total.characters += reading.characters;
        total.kana += reading.kana;
        for (std::size_t offset : part) offsets->push_back(at + offset);
      },
      [&](std::size_t, std::string_view line) {
        if (out) out->append(line);
      });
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

// Under a UTF-8 (or C) locale a file may be UTF-8, CP932 or EUC-JP, and one
// bad byte must not decide between them. The reading that leaves the
// fewest bytes undecodable wins, in two steps:
// 1. UTF-8, or one of the other two: UTF-8 unless CP932 or EUC-JP leaves
//    fewer bytes undecodable than it, or EUC-JP as few and plausibly.
// 2. CP932 or EUC-JP, judged on the file without its lines that are valid
//    UTF-8 beyond ASCII (pasted in from UTF-8 text; they stay UTF-8):
//    CP932 unless EUC-JP leaves fewer bytes undecodable, or as few and
//    plausibly.
// So a file that decodes cleanly as CP932 stays CP932 unless it decodes as
// cleanly as EUC-JP and is plausibly EUC-JP. Only the bytes the chosen
// reading cannot decode become U+FFFD. Valid UTF-8 is moved out of bytes;
// otherwise bytes is left as it was.
std::string DecodeUtf8Locale(std::string& bytes,
                             std::vector<std::size_t>* offsets) {
  if (IsValidUtf8(bytes)) return std::move(bytes);
  const std::size_t utf8_bad = CountInvalidUtf8(bytes);
  std::vector<std::size_t> cp932_offsets;
  std::optional<std::string> cp932 =
      Convert(bytes, "CP932", false, &cp932_offsets);
  const std::size_t cp932_bad = cp932 ? cp932_offsets.size() : bytes.size() + 1;
  const EucJpReading euc = ReadEucJp(bytes, nullptr);
  if (cp932_bad >= utf8_bad && euc.bad >= utf8_bad &&
      !(euc.bad == utf8_bad && PlausiblyEucJp(euc))) {
    cp932.reset();
    if (offsets) CountInvalidUtf8(bytes, offsets);
    return ReplaceInvalidUtf8(bytes);
  }
  const std::vector<LineSpan> pasted = PastedUtf8Lines(bytes);
  EucJpReading euc_around = euc;
  if (!pasted.empty()) {
    cp932_offsets.clear();
    cp932 = Cp932Around(bytes, pasted, cp932_offsets);
    euc_around = EucJpAround(bytes, pasted, nullptr, nullptr);
  }
  std::string text;
  if (euc_around.bad < cp932_offsets.size() ||
      (euc_around.bad == cp932_offsets.size() && PlausiblyEucJp(euc_around))) {
    cp932.reset();
    cp932_offsets.clear();
    text.reserve(bytes.size() + bytes.size() / 2);
    EucJpAround(bytes, pasted, &text, &cp932_offsets);
  } else {
    text = std::move(*cp932);
  }
  if (offsets) *offsets = std::move(cp932_offsets);
  return text;
}

void DropBom(std::string& text) {
  if (text.starts_with(kBom)) text.erase(0, kBom.size());
}

// DecodeToUtf8 for bytes that are not ISO-2022-JP.
std::string DecodeInLocale(std::string bytes, const std::string& codeset,
                           std::vector<std::size_t>* bad_lines) {
  std::string text;
  std::vector<std::size_t> offsets;
  std::vector<std::size_t>* wanted = bad_lines ? &offsets : nullptr;
  if (IsUtf8Codeset(codeset) || IsAsciiCodeset(codeset)) {
    DropBom(bytes);
    text = DecodeUtf8Locale(bytes, wanted);
  } else if (IsEucJpCodeset(codeset)) {
    text.reserve(bytes.size() + bytes.size() / 2);
    ReadEucJp(bytes, &text, wanted);
    DropBom(text);
  } else {
    const char* from = IsShiftJisCodeset(codeset) ? "CP932" : codeset.c_str();
    std::optional<std::string> converted = Convert(bytes, from, false, wanted);
    // A character set iconv does not know is read as a UTF-8 locale would.
    if (converted) {
      text = std::move(*converted);
    } else {
      offsets.clear();
      text = DecodeUtf8Locale(bytes, wanted);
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
  if (std::optional<std::string> jis = ReadIso2022Jp(bytes)) {
    if (bad_lines) bad_lines->clear();
    return std::move(*jis);
  }
  return DecodeInLocale(std::move(bytes), codeset, bad_lines);
}

std::optional<std::string> DecodeToUtf8InPlace(
    std::string_view bytes, const std::string& codeset, InPlaceText& found,
    std::vector<std::size_t>* bad_lines) {
  found.bom = 0;
  found.shape.reset();
  if (std::optional<std::string> jis = ReadIso2022Jp(bytes)) {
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
  return DecodeInLocale(std::string(bytes), codeset, bad_lines);
}

}  // namespace tavrin
