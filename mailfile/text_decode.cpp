#include "mailfile/text_decode.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "common/text.h"

namespace tavrin {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// An iconv conversion descriptor that closes itself.
class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (ok()) iconv_close(cd_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// One step over UTF-8: the length of the well-formed sequence at the start of
// p, or, when it is ill-formed, the length of its maximal ill-formed subpart
// (at least 1), which is what one U+FFFD stands for.
struct Utf8Step {
  std::size_t length;
  bool valid;
};

Utf8Step ScanUtf8(const unsigned char* p, std::size_t n) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return {1, true};
  std::size_t trail;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    if (lead == 0xE0) lo = 0xA0;  // overlong forms
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    if (lead == 0xF0) lo = 0x90;  // overlong forms
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i <= trail; ++i) {
    if (i >= n || p[i] < lo || p[i] > hi) return {i, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {trail + 1, true};
}

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Mail text is mostly ASCII: skip it eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    Utf8Step step = ScanUtf8(p + i, n - i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

// Decodes as UTF-8, each ill-formed sequence becoming one U+FFFD.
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

// Converts text from the character set `from` into UTF-8. With `strict`,
// any invalid or incomplete input makes the whole conversion fail; without
// it, each offending byte becomes U+FFFD and conversion goes on. Fails also
// when iconv does not know the character set.
std::optional<std::string> Convert(std::string_view text, const char* from,
                                   bool strict) {
  IconvHandle cd("UTF-8", from);
  if (!cd.ok()) return std::nullopt;
  // Japanese double-byte text grows by half in UTF-8; grow on demand beyond.
  std::string out(text.size() + text.size() / 2 + 16, '\0');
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
      out.resize(out.size() + out.size() / 2 + 16);
      continue;
    }
    if (strict || (errno != EILSEQ && errno != EINVAL)) return std::nullopt;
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

std::string DecodeUtf8Locale(std::string bytes) {
  if (IsValidUtf8(bytes)) return bytes;
  std::optional<std::string> cp932 = Convert(bytes, "CP932", true);
  if (cp932) return std::move(*cp932);
  return ReplaceInvalidUtf8(bytes);
}

void DropBom(std::string& text) {
  if (text.starts_with(kBom)) text.erase(0, kBom.size());
}

}  // namespace

std::string LocaleCodeset() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset ? std::string(codeset) : std::string();
}

std::string DecodeToUtf8(std::string bytes, const std::string& codeset) {
  std::string text;
  if (IsUtf8Codeset(codeset) || IsAsciiCodeset(codeset)) {
    DropBom(bytes);
    text = DecodeUtf8Locale(std::move(bytes));
  } else {
    const char* from = IsShiftJisCodeset(codeset) ? "CP932" : codeset.c_str();
    std::optional<std::string> converted = Convert(bytes, from, false);
    // A character set iconv does not know is read as a UTF-8 locale would.
    text =
        converted ? std::move(*converted) : DecodeUtf8Locale(std::move(bytes));
    std::string().swap(bytes);
    DropBom(text);
  }
  return text;
}

}  // namespace tavrin
