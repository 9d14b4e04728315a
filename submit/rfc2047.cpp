// RFC 2047 B-encoded words and header folding.
#include "submit/rfc2047.h"

#include <cerrno>

namespace tavrin {

namespace {

constexpr std::string_view kEscAscii = "\x1b(B";
constexpr std::size_t kEscLength = 3;
// Room for one character in a word: ISO-2022-JP needs its escape in and out
// around a double-byte pair, which makes 8 octets, 12 in base64.
constexpr std::size_t kSmallestWord = 18 + 12;

std::size_t Base64Length(std::size_t octets) { return (octets + 2) / 3 * 4; }

void AppendBase64(std::string_view in, std::string& out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16 |
                 static_cast<unsigned char>(in[i + 1]) << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i == in.size()) return;
  unsigned n = static_cast<unsigned char>(in[i]) << 16;
  if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
  out += kAlphabet[n >> 18];
  out += kAlphabet[(n >> 12) & 63];
  out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
  out += '=';
}

// The length of the UTF-8 character that starts at text[i]; a byte that
// does not start a complete sequence is one character of its own, so that
// nothing is ever dropped.
std::size_t CharLength(std::string_view text, std::size_t i) {
  unsigned char lead = static_cast<unsigned char>(text[i]);
  std::size_t n = lead < 0x80           ? 1
                  : (lead >> 5) == 0x06 ? 2
                  : (lead >> 4) == 0x0e ? 3
                  : (lead >> 3) == 0x1e ? 4
                                        : 1;
  if (i + n > text.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return 1;
  }
  return n;
}

std::string MakeWord(WordCharset charset, std::string_view octets) {
  std::string word = "=?";
  word += WordCharsetName(charset);
  word += "?B?";
  AppendBase64(octets, word);
  word += "?=";
  return word;
}

std::size_t Overhead(WordCharset charset) {
  return std::string_view(WordCharsetName(charset)).size() + 7;
}

// One character as a word carries it: the escape of the mode it needs
// (empty for ASCII and for UTF-8) and its octets in that mode.
struct Unit {
  std::string mode;
  std::string octets;
};

std::optional<Unit> ToJisUnit(Iso2022JpConverter& converter,
                              std::string_view utf8_char) {
  std::string jis;
  if (!converter.Append(utf8_char, jis)) return std::nullopt;
  if (jis.empty() || jis[0] != '\x1b') return Unit{"", jis};
  if (jis.size() < 2 * kEscLength) return std::nullopt;
  return Unit{jis.substr(0, kEscLength),
              jis.substr(kEscLength, jis.size() - 2 * kEscLength)};
}

std::optional<std::vector<Unit>> Units(std::string_view utf8,
                                       WordCharset charset) {
  std::optional<Iso2022JpConverter> converter;
  if (charset == WordCharset::kIso2022Jp) converter.emplace();
  std::vector<Unit> units;
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t n = CharLength(utf8, i);
    if (!converter) {
      units.push_back({"", std::string(utf8.substr(i, n))});
    } else {
      std::optional<Unit> unit = ToJisUnit(*converter, utf8.substr(i, n));
      if (!unit) return std::nullopt;
      units.push_back(std::move(*unit));
    }
    i += n;
  }
  return units;
}

// Packs characters into words as long as the limit allows. A word that is
// not the last one ends, where it can, on a multiple of three octets: some
// decoders (GMime among them) join the base64 of adjacent words before
// decoding, and padding in the middle would cut the text short there.
std::vector<std::string> Pack(const std::vector<Unit>& units,
                              WordCharset charset, std::size_t first_max) {
  const std::size_t overhead = Overhead(charset);
  std::vector<std::string> words;
  std::size_t limit = first_max;
  for (std::size_t i = 0; i < units.size();) {
    std::string word, mode, last, aligned;
    std::size_t last_end = i, aligned_end = i;
    for (std::size_t j = i; j < units.size(); ++j) {
      std::string next = word;
      if (units[j].mode != mode) {
        next += units[j].mode.empty() ? kEscAscii : units[j].mode;
      }
      next += units[j].octets;
      std::string closed = next;
      if (!units[j].mode.empty()) closed += kEscAscii;
      if (j > i && overhead + Base64Length(closed.size()) > limit) break;
      word = std::move(next);
      mode = units[j].mode;
      last_end = j + 1;
      if (closed.size() % 3 == 0) {
        aligned = closed;
        aligned_end = last_end;
      }
      last = std::move(closed);
    }
    if (last_end < units.size() && aligned_end == i &&
        limit < kMaxEncodedWord) {
      // A narrowed first word would need padding: make it a full word,
      // which the folder then starts on a new line.
      limit = kMaxEncodedWord;
      continue;
    }
    bool use_aligned = last_end < units.size() && aligned_end > i;
    words.push_back(MakeWord(charset, use_aligned ? aligned : last));
    i = use_aligned ? aligned_end : last_end;
    limit = kMaxEncodedWord;
  }
  return words;
}

bool IsAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9'))
    return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) !=
         std::string_view::npos;
}

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::vector<std::string_view> SplitSpaces(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t space; (space = text.find(' ', start)) != text.npos;
       start = space + 1) {
    parts.push_back(text.substr(start, space - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// True when the name can go out as it is: atoms separated by single spaces.
bool IsAtomPhrase(std::string_view name) {
  for (std::string_view atom : SplitSpaces(name)) {
    if (atom.empty()) return false;
    for (char c : atom) {
      if (!IsAtext(c)) return false;
    }
  }
  return true;
}

std::string QuotedString(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace

const char* WordCharsetName(WordCharset charset) {
  return charset == WordCharset::kIso2022Jp ? "ISO-2022-JP" : "UTF-8";
}

std::string ReplaceControls(std::string_view utf8) {
  std::string out(utf8);
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == 0x7f) {
      out[i] = ' ';
    } else if (c == 0xc2 && i + 1 < out.size() &&
               static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(out[i + 1]) <= 0x9f) {
      // A C1 control takes two octets; one space stands for it.
      out.replace(i, 2, " ");
    }
  }
  return out;
}

std::optional<std::vector<std::string>> EncodeWords(std::string_view utf8,
                                                    WordCharset charset,
                                                    std::size_t first_max) {
  if (first_max < kSmallestWord) first_max = kSmallestWord;
  if (first_max > kMaxEncodedWord) first_max = kMaxEncodedWord;
  std::optional<std::vector<Unit>> units = Units(utf8, charset);
  if (!units) return std::nullopt;
  return Pack(*units, charset, first_max);
}

Iso2022JpConverter::Iso2022JpConverter()
    : to_jis_(iconv_open("ISO-2022-JP", "UTF-8")),
      to_utf8_(iconv_open("UTF-8", "ISO-2022-JP")) {}

Iso2022JpConverter::~Iso2022JpConverter() {
  if (to_jis_ != reinterpret_cast<iconv_t>(-1)) iconv_close(to_jis_);
  if (to_utf8_ != reinterpret_cast<iconv_t>(-1)) iconv_close(to_utf8_);
}

bool Iso2022JpConverter::Convert(iconv_t cd, std::string_view in,
                                 std::string& out) {
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in_ptr = const_cast<char*>(in.data());
  std::size_t in_left = in.size();
  bool flushing = false;
  for (;;) {
    std::size_t used = out.size();
    out.resize(used + in_left * 2 + 16);
    char* out_ptr = out.data() + used;
    std::size_t out_left = out.size() - used;
    std::size_t result =
        flushing ? iconv(cd, nullptr, nullptr, &out_ptr, &out_left)
                 : iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    out.resize(out.size() - out_left);
    if (result == static_cast<std::size_t>(-1)) {
      if (errno != E2BIG) return false;
      continue;
    }
    // A nonzero count means characters were replaced by near equivalents.
    if (result != 0) return false;
    if (flushing) return true;
    flushing = true;
  }
}

bool Iso2022JpConverter::Append(std::string_view utf8, std::string& out) {
  std::size_t start = out.size();
  if (!Convert(to_jis_, utf8, out)) return false;
  back_.clear();
  if (!Convert(to_utf8_, std::string_view(out).substr(start), back_)) {
    return false;
  }
  return back_ == utf8;
}

HeaderFolder::HeaderFolder(std::string_view name)
    : name_(name), column_(name.size() + 1) {}

void HeaderFolder::Add(std::string_view token) {
  if (column_ > name_.size() + 1 &&
      column_ + 1 + token.size() > kPreferredLine) {
    value_ += "\r\n";
    column_ = 0;
  }
  value_ += ' ';
  value_ += token;
  column_ += 1 + token.size();
}

bool HeaderFolder::AddEncoded(std::string_view utf8, WordCharset charset) {
  std::size_t room =
      column_ + 1 < kPreferredLine ? kPreferredLine - column_ - 1 : 0;
  std::optional<std::vector<std::string>> words;
  if (room >= kSmallestWord) {
    words = EncodeWords(utf8, charset, room);
  } else {
    // Too little room on this line: the first word starts the next one.
    words = EncodeWords(utf8, charset);
  }
  if (!words) return false;
  for (const std::string& word : *words) Add(word);
  return true;
}

bool HeaderFolder::AddText(std::string_view utf8, WordCharset charset) {
  bool readable = IsAscii(utf8) && utf8.find("=?") == utf8.npos;
  std::vector<std::string_view> parts = SplitSpaces(utf8);
  for (std::string_view part : parts) {
    if (part.size() > MaxToken()) readable = false;
  }
  if (!readable) return AddEncoded(utf8, charset);
  for (std::string_view part : parts) Add(part);
  return true;
}

bool HeaderFolder::AddPhrase(std::string_view utf8, WordCharset charset) {
  if (utf8.empty()) return true;
  if (IsAscii(utf8) && utf8.find("=?") == utf8.npos) {
    if (IsAtomPhrase(utf8)) {
      std::vector<std::string_view> atoms = SplitSpaces(utf8);
      bool fits = true;
      for (std::string_view atom : atoms) {
        if (atom.size() > MaxToken()) fits = false;
      }
      if (fits) {
        for (std::string_view atom : atoms) Add(atom);
        return true;
      }
    } else {
      std::string quoted = QuotedString(utf8);
      if (quoted.size() <= MaxToken()) {
        Add(quoted);
        return true;
      }
    }
  }
  return AddEncoded(utf8, charset);
}

std::size_t HeaderFolder::MaxToken() const {
  // Room for the token after "Name: " on the first line, and for a comma.
  return kMaxLine - name_.size() - 3;
}

std::string HeaderFolder::RawValue() const { return value_ + "\r\n"; }

std::string HeaderFolder::Field() const { return name_ + ":" + RawValue(); }

}  // namespace tavrin
