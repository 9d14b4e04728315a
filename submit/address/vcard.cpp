// Reading contacts out of vCard text.
#include "submit/address/vcard.h"

#include <algorithm>
#include <string>

#include "common/text.h"
#include "submit/address/address.h"

namespace tavrin {
namespace {

// Turns vCard text into contacts in one forward pass. LineReader hands out unfolded lines,
// ParseProperty cuts one into name, parameters and raw value, and CardBuilder gathers the
// properties of the current card until its END, when ParseVCards keeps the contact if it has a
// valid address. Values stay escaped until CardBuilder has split them, since unescaping first
// would turn an escaped comma or semicolon into a separator. The splitting helper returns views
// into its input, so that text must outlive the pieces.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";  // U+3000
constexpr int kNoPref = 101;  // one past the least preferred PREF value

// Hands out logical lines: CR LF or LF ends a line, and a line that starts
// with a space or a tab continues the one before it.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }

  std::string Next() {
    std::string line(NextRaw());
    while (!AtEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t')) {
      // Only the one character that marks the fold goes: "FN:Ta" followed by " ro" gives
      // "FN:Taro".
      line += NextRaw().substr(1);
    }
    return line;
  }

 private:
  std::string_view NextRaw() {
    std::size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view line = text_.substr(pos_, end - pos_);
    // After a last line without LF this is size + 1, where substr would throw, so callers check
    // AtEnd before asking for a line.
    pos_ = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Property {
  std::string name;  // upper case, group removed
  int pref = kNoPref;
  bool quoted_printable = false;
  std::string value;  // raw: escapes still in place
};

// Splits at sep where it is neither escaped by a backslash nor, when
// honour_quotes, inside double quotes.
std::vector<std::string_view> SplitUnescaped(std::string_view text, char sep,
                                             bool honour_quotes) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && !honour_quotes) {
      // Skips the escaped character, so "a\,b,c" gives "a\,b" and "c", with the escape left for
      // Unescape.
      ++i;
    } else if (c == '"' && honour_quotes) {
      quoted = !quoted;
    } else if (c == sep && !quoted) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Pushed even when empty, so the result has at least one piece, also for empty text.
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string Unquote(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '"') out += c;
  }
  return out;
}

int ParsePref(std::string_view text) {
  // The limit of three digits keeps the sum below within 999; "0", "101" and anything that is not
  // a number count as no preference.
  if (text.empty() || text.size() > 3) return kNoPref;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kNoPref;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 100 ? value : kNoPref;
}

// A 2.1 parameter may be a bare type ("EMAIL;INTERNET;PREF:").
void ApplyParameter(std::string_view param, Property* property) {
  std::size_t equals = param.find('=');
  std::string name = UpperAscii(
      equals == std::string_view::npos ? "TYPE" : param.substr(0, equals));
  std::string_view values =
      equals == std::string_view::npos ? param : param.substr(equals + 1);
  for (std::string_view value : SplitUnescaped(values, ',', true)) {
    std::string upper = UpperAscii(Unquote(value));
    if (name == "PREF") {
      // With several PREF values the lowest stays, and an unreadable one (101) cannot displace a
      // good one.
      property->pref = std::min(property->pref, ParsePref(upper));
    } else if (name == "TYPE" && upper == "PREF") {
      property->pref = 1;
    } else if ((name == "ENCODING" || name == "TYPE") &&
               upper == "QUOTED-PRINTABLE") {
      property->quoted_printable = true;
    }
  }
}

// Reads "group.NAME;param;param:value"; false when the line has no ":".
bool ParseProperty(std::string_view line, Property* property) {
  std::vector<std::string_view> head;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ';' || c == ':')) {
      head.push_back(line.substr(start, i - start));
      start = i + 1;
      if (c == ':') {
        property->value = std::string(line.substr(start));
        // The piece before ":" was pushed just above, so head is not empty here.
        std::string_view name = head.front();
        // Drops the group: "item1.EMAIL" becomes "EMAIL".
        std::size_t dot = name.rfind('.');
        if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
        property->name = UpperAscii(name);
        for (std::size_t p = 1; p < head.size(); ++p) {
          ApplyParameter(head[p], property);
        }
        return true;
      }
    }
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Turns "=" and two hex digits into one octet, "=41" into 4 * 16 + 1 = 65, "A". A "=" without two
// hex digits after it stays as written.
std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=' && i + 2 < text.size()) {
      int high = HexDigit(text[i + 1]);
      int low = HexDigit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Undoes \\ \, \; \n and \N; any other backslash is kept as written.
std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      char next = text[i + 1];
      if (next == 'n' || next == 'N') {
        out += '\n';
        // Consumes the pair, so that in "\\n" the second backslash does not go on to escape the
        // "n".
        ++i;
        continue;
      }
      if (next == '\\' || next == ',' || next == ';') {
        out += next;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// Names end up as display names in headers, so any control character
// (an escaped newline included) becomes a space.
std::string CleanName(std::string_view raw) {
  std::string text = Unescape(raw);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() &&
               HasControlCharacter(std::string_view(text).substr(i, 2))) {
      out += ' ';
      ++i;
    } else {
      out += text[i];
    }
  }
  return Trim(out);
}

// Splits at ASCII spaces and U+3000.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool wide = text.substr(i, kIdeographicSpace.size()) == kIdeographicSpace;
    if (text[i] == ' ' || wide) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      word.clear();
      if (wide) i += kIdeographicSpace.size() - 1;
    } else {
      word += text[i];
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Collects one card. The first FN and the first N count, even when blank, while NICKNAME lines add
// up. Finish moves the contact out, so a builder is replaced before it serves another card.
class CardBuilder {
 public:
  void Add(const Property& property) {
    const std::string& name = property.name;
    if (name == "FN" && !has_fn_) {
      has_fn_ = true;
      full_name_ = CleanName(property.value);
    } else if (name == "N" && !has_n_) {
      has_n_ = true;
      AddNameComponents(property.value);
    } else if (name == "NICKNAME") {
      for (std::string_view piece :
           SplitUnescaped(property.value, ',', false)) {
        std::string nickname = CleanName(piece);
        if (!nickname.empty()) contact_.nicknames.push_back(nickname);
      }
    } else if (name == "EMAIL") {
      AddEmail(property);
    }
  }

  bool HasEmail() const { return email_pref_ <= kNoPref; }

  Contact Finish() {
    contact_.full_name = full_name_;
    // Without a usable FN the name is the N parts in their written order: "Yamada;Taro" gives
    // "Yamada Taro".
    if (contact_.full_name.empty()) {
      for (const std::string& part : n_parts_) {
        if (!contact_.full_name.empty()) contact_.full_name += ' ';
        contact_.full_name += part;
      }
    }
    contact_.name_parts = n_parts_;
    // Takes the words of FN itself, not of the fallback name, whose parts are already in the list.
    for (std::string& word : Words(full_name_)) {
      contact_.name_parts.push_back(std::move(word));
    }
    return std::move(contact_);
  }

 private:
  // N is family;given;additional;prefix;suffix, each possibly a comma list.
  void AddNameComponents(std::string_view value) {
    // Splits at ";" before ",", and CleanName unescapes last, so escaped separators survive both
    // cuts.
    for (std::string_view component : SplitUnescaped(value, ';', false)) {
      for (std::string_view piece : SplitUnescaped(component, ',', false)) {
        std::string part = CleanName(piece);
        if (!part.empty()) n_parts_.push_back(part);
      }
    }
  }

  // The most preferred valid address wins; among equals, the first.
  void AddEmail(const Property& property) {
    std::string address = Trim(Unescape(property.value));
    if (!IsValidAddrSpec(address)) return;
    if (property.pref < email_pref_) {
      email_pref_ = property.pref;
      contact_.email = address;
    }
  }

  Contact contact_;
  std::string full_name_;
  std::vector<std::string> n_parts_;
  bool has_fn_ = false;
  bool has_n_ = false;
  // Starts at 102, above kNoPref, so that an address without a preference (101) still beats having
  // none; HasEmail relies on this too.
  int email_pref_ = kNoPref + 1;
};

bool IsCardMarker(const Property& property, std::string_view name) {
  return property.name == name && UpperAscii(Trim(property.value)) == "VCARD";
}

}  // namespace

std::vector<Contact> ParseVCards(std::string_view text) {
  // Left in place, the mark would become part of the first property name, and the first BEGIN
  // would not be recognized.
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::vector<Contact> contacts;
  LineReader reader(text);
  CardBuilder card;
  int depth = 0;  // an embedded card (a 2.1 AGENT) nests
  while (!reader.AtEnd()) {
    Property property;
    // The line is a temporary that lives to the end of this condition; Property holds copies, so
    // nothing refers to it afterwards.
    if (!ParseProperty(reader.Next(), &property)) continue;
    if (IsCardMarker(property, "BEGIN")) {
      if (depth++ == 0) card = CardBuilder();
      continue;
    }
    if (IsCardMarker(property, "END")) {
      // A stray END leaves depth at 0, and the END of an embedded card only steps back to the
      // outer one.
      if (depth > 0 && --depth == 0 && card.HasEmail()) {
        contacts.push_back(card.Finish());
      }
      continue;
    }
    // Ignores lines outside a card and those of an embedded card, whose names and addresses must
    // not mix with the outer contact's.
    if (depth != 1) continue;
    if (property.quoted_printable) {
      // A 2.1 quoted-printable value goes on past a line that ends in "=".
      while (property.value.ends_with('=') && !reader.AtEnd()) {
        property.value.pop_back();
        property.value += reader.Next();
      }
      property.value = DecodeQuotedPrintable(property.value);
    }
    card.Add(property);
  }
  return contacts;
}

}  // namespace tavrin
