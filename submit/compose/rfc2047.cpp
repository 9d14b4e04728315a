// RFC 2047 B-encoded words and header folding.
#include "submit/compose/rfc2047.h"

#include <iconv.h>

#include <cstdint>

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

// Decodes the UTF-8 character at text[i] and moves i past it; nullopt for
// an invalid, overlong or surrogate sequence.
std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t& i) {
  unsigned char lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t n = CharLength(text, i);
  if (n == 1) return std::nullopt;
  char32_t cp = lead & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return std::nullopt;
  }
  i += n;
  return cp;
}

constexpr std::string_view kEscRoman = "\x1b(J";
constexpr std::string_view kEscJis = "\x1b$B";
constexpr std::uint16_t kRomanFlag = 0x8000;

enum class JisMode { kAscii, kRoman, kJis };

// Code point (BMP) to JIS X 0208 row and cell (row << 8 | cell), or to a JIS
// X 0201 Roman octet with kRomanFlag; 0 where ISO-2022-JP has nothing. Each
// double-byte code goes through glibc's decoder once, so the table agrees
// with what a reader's iconv makes of our output.
std::vector<std::uint16_t> BuildJisTable() {
  std::vector<std::uint16_t> table(0x10000, 0);
  iconv_t cd = iconv_open("UTF-8", "ISO-2022-JP");
  if (cd == reinterpret_cast<iconv_t>(-1)) return table;
  for (int row = 0x21; row <= 0x7e; ++row) {
    for (int cell = 0x21; cell <= 0x7e; ++cell) {
      char in[] = {
          '\x1b', '$', 'B', static_cast<char>(row), static_cast<char>(cell),
          '\x1b', '(', 'B'};
      char utf8[8];
      char* in_ptr = in;
      std::size_t in_left = sizeof in;
      char* out_ptr = utf8;
      std::size_t out_left = sizeof utf8;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) != 0) continue;
      std::string_view decoded(utf8, sizeof utf8 - out_left);
      std::size_t at = 0;
      std::optional<char32_t> cp = DecodeUtf8(decoded, at);
      if (!cp || at != decoded.size() || *cp < 0x80 || *cp > 0xffff) continue;
      if (table[*cp] == 0)
        table[*cp] = static_cast<std::uint16_t>(row << 8 | cell);
    }
  }
  iconv_close(cd);
  table[0x00a5] = kRomanFlag | 0x5c;  // YEN SIGN
  table[0x203e] = kRomanFlag | 0x7e;  // OVERLINE
  return table;
}

const std::vector<std::uint16_t>& JisTable() {
  static const std::vector<std::uint16_t> table = BuildJisTable();
  return table;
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

// The Q form of octets (RFC 2047 section 4.2, as allowed in any header
// text): letters, digits and "!*+-/" stay, a space is "_", the rest "=XX".
std::string QText(std::string_view octets) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : octets) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
        (u >= '0' && u <= '9') ||
        std::string_view("!*+-/").find(c) != std::string_view::npos) {
      out += c;
    } else if (u == ' ') {
      out += '_';
    } else {
      out += '=';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// One character as a word carries it: the escape of the mode it needs
// (empty for ASCII and for UTF-8) and its octets in that mode.
struct Unit {
  std::string mode;
  std::string octets;
};

std::optional<Unit> ToJisUnit(std::string_view utf8_char) {
  std::string jis;
  if (!AppendIso2022Jp(utf8_char, jis)) return std::nullopt;
  if (jis.empty() || jis[0] != '\x1b') return Unit{"", jis};
  if (jis.size() < 2 * kEscLength) return std::nullopt;
  return Unit{jis.substr(0, kEscLength),
              jis.substr(kEscLength, jis.size() - 2 * kEscLength)};
}

std::optional<std::vector<Unit>> Units(std::string_view utf8,
                                       WordCharset charset) {
  std::vector<Unit> units;
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t n = CharLength(utf8, i);
    if (charset == WordCharset::kUtf8) {
      units.push_back({"", std::string(utf8.substr(i, n))});
    } else {
      std::optional<Unit> unit = ToJisUnit(utf8.substr(i, n));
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
std::optional<std::vector<std::string>> Pack(const std::vector<Unit>& units,
                                             WordCharset charset,
                                             std::size_t first_max) {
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
    if (last_end < units.size() && aligned_end == i &&
        charset == WordCharset::kIso2022Jp) {
      // Japanese readers expect B words in ISO-2022-JP, so a text that
      // cannot be cut into unpadded ones goes out in UTF-8 instead.
      return std::nullopt;
    }
    if (last_end < units.size() && aligned_end == i) {
      // No run of whole characters from here fills whole base64 groups (a
      // space before many three-octet characters, say), and a padded word
      // in the middle would be cut short by readers that join the base64
      // of neighbouring words. Q encoding has no groups, and those readers
      // never join it with B words.
      std::string q;
      std::size_t end = i;
      while (end < units.size()) {
        std::string next = q + QText(units[end].octets);
        if (end > i && overhead + next.size() > limit) break;
        q = std::move(next);
        ++end;
      }
      words.push_back("=?" + std::string(WordCharsetName(charset)) + "?Q?" + q +
                      "?=");
      i = end;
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

bool AppendIso2022Jp(std::string_view utf8, std::string& out) {
  const std::vector<std::uint16_t>& table = JisTable();
  JisMode mode = JisMode::kAscii;
  auto switch_to = [&](JisMode next) {
    if (next == mode) return;
    out += next == JisMode::kAscii   ? kEscAscii
           : next == JisMode::kRoman ? kEscRoman
                                     : kEscJis;
    mode = next;
  };
  for (std::size_t i = 0; i < utf8.size();) {
    std::optional<char32_t> cp = DecodeUtf8(utf8, i);
    if (!cp) return false;
    if (*cp < 0x80) {
      if (*cp == 0x1b || *cp == 0x0e || *cp == 0x0f) return false;
      // JIS X 0201 Roman differs from ASCII only at 0x5c and 0x7e; like
      // glibc, stay in it for the rest.
      if (mode != JisMode::kRoman || *cp == 0x5c || *cp == 0x7e) {
        switch_to(JisMode::kAscii);
      }
      out += static_cast<char>(*cp);
      continue;
    }
    std::uint16_t code = *cp < table.size() ? table[*cp] : 0;
    if (code == 0) return false;
    if (code & kRomanFlag) {
      switch_to(JisMode::kRoman);
      out += static_cast<char>(code & 0x7f);
    } else {
      switch_to(JisMode::kJis);
      out += static_cast<char>(code >> 8);
      out += static_cast<char>(code & 0x7f);
    }
  }
  switch_to(JisMode::kAscii);
  return true;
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
  // A reader drops spaces at either end of a plain value; in an encoded
  // word they survive.
  if (!utf8.empty() && (utf8.front() == ' ' || utf8.back() == ' ')) {
    readable = false;
  }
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
        // A name is kept on one line where it can be: some readers (GMime
        // among them) keep the line break of a name folded between its
        // words.
        std::string joined;
        for (std::string_view atom : atoms) {
          if (!joined.empty()) joined += ' ';
          joined += atom;
        }
        if (joined.size() <= MaxToken()) {
          Add(joined);
        } else {
          for (std::string_view atom : atoms) Add(atom);
        }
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
