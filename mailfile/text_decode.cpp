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

#include "common/text.h"
#include "mailfile/iconv_handle.h"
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

// A file read in a legacy character set, with lines pasted in from UTF-8
// text: those lines (valid UTF-8 holding more than ASCII) are taken as
// UTF-8, the rest as read(part, out, part_offsets) reads it, appending to
// out and the offsets within part of what it could not decode to
// part_offsets. Nothing when there is no such line.
template <typename Read>
std::optional<std::string> MixedWithUtf8(std::string_view bytes,
                                         std::vector<std::size_t>* offsets,
                                         Read read) {
  std::vector<std::pair<std::size_t, std::size_t>> utf8_lines;
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", begin);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(begin, end - begin);
    if (HasNonAscii(line) && IsValidUtf8(line)) {
      utf8_lines.emplace_back(begin, end);
    }
    begin = end + 1;
  }
  if (utf8_lines.empty()) return std::nullopt;
  std::string out;
  std::size_t done = 0;
  auto read_up_to = [&](std::size_t end) {
    std::vector<std::size_t> part;
    read(bytes.substr(done, end - done), out, &part);
    for (std::size_t offset : part) offsets->push_back(done + offset);
  };
  for (const auto& [line_begin, line_end] : utf8_lines) {
    read_up_to(line_begin);
    out.append(bytes.substr(line_begin, line_end - line_begin));
    done = line_end;
  }
  read_up_to(bytes.size());
  return out;
}

void ReadCp932(std::string_view part, std::string& out,
               std::vector<std::size_t>* offsets) {
  if (std::optional<std::string> text =
          Convert(part, "CP932", false, offsets)) {
    out += *text;
  }
}

void ReadEucJpInto(std::string_view part, std::string& out,
                   std::vector<std::size_t>* offsets) {
  ReadEucJp(part, &out, offsets);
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

enum class Reading { kUtf8, kCp932, kEucJp };

// The reading that leaves the fewest bytes undecodable. On a tie UTF-8
// comes first, then CP932, then EUC-JP, except that a plausible EUC-JP
// reading wins its tie: a file that is valid CP932 and valid EUC-JP alike
// (short EUC-JP text often is) is taken as CP932 only when it does not
// look like EUC-JP text.
Reading ChooseReading(std::size_t utf8_bad, std::size_t cp932_bad,
                      const EucJpReading& euc) {
  Reading reading = Reading::kUtf8;
  std::size_t fewest = utf8_bad;
  if (cp932_bad < fewest) {
    reading = Reading::kCp932;
    fewest = cp932_bad;
  }
  if (euc.bad < fewest || (euc.bad == fewest && PlausiblyEucJp(euc))) {
    reading = Reading::kEucJp;
  }
  return reading;
}

// Under a UTF-8 (or C) locale a file may be UTF-8, CP932 or EUC-JP, and one
// bad byte must not decide between them: ChooseReading picks the reading,
// and only the bytes it cannot decode become U+FFFD. In a CP932 or EUC-JP
// file, lines that are valid UTF-8 beyond ASCII (pasted in) stay UTF-8.
// Valid UTF-8 is moved out of bytes; otherwise bytes is left as it was.
std::string DecodeUtf8Locale(std::string& bytes,
                             std::vector<std::size_t>* offsets) {
  if (IsValidUtf8(bytes)) return std::move(bytes);
  std::vector<std::size_t> cp932_offsets;
  std::optional<std::string> cp932 =
      Convert(bytes, "CP932", false, &cp932_offsets);
  const std::size_t cp932_bad = cp932 ? cp932_offsets.size() : bytes.size() + 1;
  const Reading reading = ChooseReading(CountInvalidUtf8(bytes), cp932_bad,
                                        ReadEucJp(bytes, nullptr));
  if (reading == Reading::kUtf8) {
    cp932.reset();
    if (offsets) CountInvalidUtf8(bytes, offsets);
    return ReplaceInvalidUtf8(bytes);
  }
  std::vector<std::size_t> mixed_offsets;
  std::optional<std::string> text;
  if (reading == Reading::kCp932) {
    text = MixedWithUtf8(bytes, &mixed_offsets, ReadCp932);
    if (!text) {
      text = std::move(cp932);
      mixed_offsets = std::move(cp932_offsets);
    }
  } else {
    cp932.reset();
    text = MixedWithUtf8(bytes, &mixed_offsets, ReadEucJpInto);
    if (!text) {
      text.emplace();
      text->reserve(bytes.size() + bytes.size() / 2);
      ReadEucJp(bytes, &*text, &mixed_offsets);
    }
  }
  if (offsets) *offsets = std::move(mixed_offsets);
  return std::move(*text);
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
