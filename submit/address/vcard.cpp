// Reading contacts out of vCard text.
#include "submit/address/vcard.h"

#include <algorithm>
#include <cstring>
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
// with a space or a tab continues the one before it. A line that is not
// folded is a view of the text itself, a folded one is joined in a buffer
// of the reader's; either way the view lasts until the next call.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }

  std::string_view Next() {
    std::string_view line = NextRaw();
    if (AtEnd() || !IsFold(text_[pos_])) return line;
    joined_.assign(line);
    while (!AtEnd() && IsFold(text_[pos_])) joined_ += NextRaw().substr(1);
    return joined_;
  }

 private:
  static bool IsFold(char c) { return c == ' ' || c == '\t'; }

  std::string_view NextRaw() {
    const void* lf =
        std::memchr(text_.data() + pos_, '\n', text_.size() - pos_);
    const std::size_t end =
        lf == nullptr ? text_.size()
                      : static_cast<std::size_t>(static_cast<const char*>(lf) -
                                                 text_.data());
    std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string joined_;
};

// The properties a card is made of; every other one is read past.
enum class Name { kOther, kBegin, kEnd, kFn, kN, kNickname, kEmail };

struct Property {
  Name name = Name::kOther;
  int pref = kNoPref;
  bool quoted_printable = false;
  std::string_view value;  // raw: escapes still in place
};

// The property name without its group ("item1.EMAIL"), in any letter case.
Name NameOf(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  // Most lines name another property: told apart by their length first.
  switch (name.size()) {
    case 1:
      return (name[0] | 0x20) == 'n' ? Name::kN : Name::kOther;
    case 2:
      return EqualsIgnoreAsciiCase(name, "FN") ? Name::kFn : Name::kOther;
    case 3:
      return EqualsIgnoreAsciiCase(name, "END") ? Name::kEnd : Name::kOther;
    case 5:
      if (EqualsIgnoreAsciiCase(name, "EMAIL")) return Name::kEmail;
      return EqualsIgnoreAsciiCase(name, "BEGIN") ? Name::kBegin : Name::kOther;
    case 8:
      return EqualsIgnoreAsciiCase(name, "NICKNAME") ? Name::kNickname
                                                     : Name::kOther;
    default:
      return Name::kOther;
  }
}

// Calls each(piece) for the pieces of text between the seps that are not
// taken literally by a backslash before them.
template <typename Each>
void ForEachUnescaped(std::string_view text, char sep, Each each) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == sep) {
      each(text.substr(start, i - start));
      start = i + 1;
    }
  }
  each(text.substr(start));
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

void ApplyParameterValue(std::string_view name, std::string_view value,
                         Property* property) {
  std::string upper = UpperAscii(Unquote(value));
  if (EqualsIgnoreAsciiCase(name, "PREF")) {
    property->pref = std::min(property->pref, ParsePref(upper));
  } else if (EqualsIgnoreAsciiCase(name, "TYPE") && upper == "PREF") {
    property->pref = 1;
  } else if ((EqualsIgnoreAsciiCase(name, "ENCODING") ||
              EqualsIgnoreAsciiCase(name, "TYPE")) &&
             upper == "QUOTED-PRINTABLE") {
    property->quoted_printable = true;
  }
}

// A 2.1 parameter may be a bare type ("EMAIL;INTERNET;PREF:"). Its values
// are split at commas outside double quotes.
void ApplyParameter(std::string_view param, Property* property) {
  std::size_t equals = param.find('=');
  std::string_view name =
      equals == std::string_view::npos ? "TYPE" : param.substr(0, equals);
  std::string_view values =
      equals == std::string_view::npos ? param : param.substr(equals + 1);
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == '"') {
      quoted = !quoted;
    } else if (values[i] == ',' && !quoted) {
      ApplyParameterValue(name, values.substr(start, i - start), property);
      start = i + 1;
    }
  }
  ApplyParameterValue(name, values.substr(start), property);
}

// Reads "group.NAME;param;param:value"; false when the line has no ":"
// outside double quotes.
bool ParseProperty(std::string_view line, Property* property) {
  bool quoted = false;
  bool first = true;
  std::string_view name;
  std::size_t start = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ';' || c == ':')) {
      std::string_view piece = line.substr(start, i - start);
      if (first) {
        name = piece;
        first = false;
      } else {
        ApplyParameter(piece, property);
      }
      start = i + 1;
      if (c == ':') {
        property->value = line.substr(start);
        property->name = NameOf(name);
        return true;
      }
    }
  }
  return false;
}

std::string_view TrimSpaces(std::string_view text) {
  std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

bool IsCardMarker(const Property& property, Name name) {
  return property.name == name &&
         EqualsIgnoreAsciiCase(TrimSpaces(property.value), "VCARD");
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

// Appends text to *out with \\ \, \; \n and \N undone; any other
// backslash is kept as written.
void AppendUnescaped(std::string_view text, std::string* out) {
  for (;;) {
    const std::size_t slash = text.find('\\');
    out->append(text.substr(0, slash));
    if (slash == std::string_view::npos) return;
    text.remove_prefix(slash);
    const char next = text.size() > 1 ? text[1] : '\0';
    if (next == 'n' || next == 'N') {
      *out += '\n';
    } else if (next == '\\' || next == ',' || next == ';') {
      *out += next;
    } else {
      *out += '\\';
      text.remove_prefix(1);
      continue;
    }
    text.remove_prefix(2);
  }
}

// True for the bytes AppendName looks at: controls, DEL, and the lead
// byte of a C1 control.
bool IsNameSpecial(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == 0xC2;
}

// Collects one card's fields in a buffer of its own, reused card after
// card, so that a card costs no allocation once the buffers have grown.
class CardBuilder {
 public:
  void Reset() {
    text_.clear();
    fn_ = {};
    n_parts_.clear();
    nicknames_.clear();
    emails_.clear();
    has_fn_ = has_n_ = false;
    email_pref_ = kNoPref + 1;
    preferred_ = 0;
  }

  void Add(const Property& property) {
    switch (property.name) {
      case Name::kFn:
        if (has_fn_) break;
        has_fn_ = true;
        fn_ = AppendName(property.value);
        break;
      case Name::kN:
        if (has_n_) break;
        has_n_ = true;
        AddNameComponents(property.value);
        break;
      case Name::kNickname:
        ForEachUnescaped(property.value, ',', [&](std::string_view piece) {
          Piece nickname = AppendName(piece);
          if (nickname.size != 0) nicknames_.push_back(nickname);
        });
        break;
      case Name::kEmail:
        AddEmail(property);
        break;
      default:
        break;
    }
  }

  bool HasEmail() const { return !emails_.empty(); }

  const VCardFields& Finish() {
    Piece full_name = fn_;
    if (full_name.size == 0) {
      // Without FN the N parts, joined by spaces, name the card.
      full_name.begin = text_.size();
      for (std::size_t i = 0; i < n_parts_.size(); ++i) {
        if (i > 0) text_ += ' ';
        text_.append(View(n_parts_[i]));
      }
      full_name.size = text_.size() - full_name.begin;
    }
    fields_.full_name = View(full_name);
    fields_.fn = View(fn_);
    Views(n_parts_, &fields_.n_parts);
    Views(nicknames_, &fields_.nicknames);
    Views(emails_, &fields_.emails);
    fields_.preferred = preferred_;
    return fields_;
  }

 private:
  struct Piece {
    std::size_t begin = 0, size = 0;
  };

  std::string_view View(Piece piece) const {
    return std::string_view(text_).substr(piece.begin, piece.size);
  }

  void Views(const std::vector<Piece>& pieces,
             std::vector<std::string_view>* views) const {
    views->clear();
    for (Piece piece : pieces) views->push_back(View(piece));
  }

  // Appends raw, unescaped, as a name: names end up as display names in
  // headers, so any control character (an escaped newline included)
  // becomes a space; spaces at either end are dropped. An empty piece adds
  // nothing.
  Piece AppendName(std::string_view raw) {
    std::string_view text = raw;
    if (raw.find('\\') != std::string_view::npos) {
      scratch_.clear();
      AppendUnescaped(raw, &scratch_);
      text = scratch_;
    }
    const std::size_t begin = text_.size();
    for (std::size_t i = 0; i < text.size();) {
      std::size_t plain = i;
      while (plain < text.size() &&
             !IsNameSpecial(static_cast<unsigned char>(text[plain]))) {
        ++plain;
      }
      text_.append(text.substr(i, plain - i));
      i = plain;
      if (i == text.size()) break;
      if (text[i] != '\xC2') {
        text_ += ' ';
        ++i;
      } else if (i + 1 < text.size() &&
                 HasControlCharacter(text.substr(i, 2))) {
        text_ += ' ';
        i += 2;
      } else {
        text_ += text[i++];
      }
    }
    std::size_t first = begin;
    while (first < text_.size() && text_[first] == ' ') ++first;
    std::size_t end = text_.size();
    while (end > first && text_[end - 1] == ' ') --end;
    text_.erase(end);
    text_.erase(begin, first - begin);
    return {begin, end - first};
  }

  // N is family;given;additional;prefix;suffix, each possibly a comma list.
  void AddNameComponents(std::string_view value) {
    ForEachUnescaped(value, ';', [&](std::string_view component) {
      ForEachUnescaped(component, ',', [&](std::string_view piece) {
        Piece part = AppendName(piece);
        if (part.size != 0) n_parts_.push_back(part);
      });
    });
  }

  // The most preferred valid address wins; among equals, the first.
  void AddEmail(const Property& property) {
    std::string_view value = property.value;
    if (value.find('\\') != std::string_view::npos) {
      scratch_.clear();
      AppendUnescaped(value, &scratch_);
      value = scratch_;
    }
    const std::string_view address = TrimSpaces(value);
    if (!IsValidAddrSpec(address)) return;
    emails_.push_back({text_.size(), address.size()});
    text_.append(address);
    if (property.pref < email_pref_) {
      email_pref_ = property.pref;
      preferred_ = emails_.size() - 1;
    }
  }

  std::string text_;     // every field of the card, one after another
  std::string scratch_;  // a value being unescaped
  Piece fn_;
  std::vector<Piece> n_parts_;
  std::vector<Piece> nicknames_;
  std::vector<Piece> emails_;
  bool has_fn_ = false;
  bool has_n_ = false;
  int email_pref_ = kNoPref + 1;
  std::size_t preferred_ = 0;
  VCardFields fields_;
};

}  // namespace

void ReadVCards(std::string_view text,
                const std::function<void(const VCardFields&)>& card_read) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  LineReader reader(text);
  CardBuilder card;
  std::string decoded;  // a quoted-printable value, joined and decoded
  int depth = 0;        // an embedded card (a 2.1 AGENT) nests
  while (!reader.AtEnd()) {
    Property property;
    if (!ParseProperty(reader.Next(), &property)) continue;
    if (IsCardMarker(property, Name::kBegin)) {
      if (depth++ == 0) card.Reset();
      continue;
    }
    if (IsCardMarker(property, Name::kEnd)) {
      if (depth > 0 && --depth == 0 && card.HasEmail()) {
        card_read(card.Finish());
      }
      continue;
    }
    if (depth != 1) continue;
    if (property.quoted_printable) {
      // A 2.1 quoted-printable value goes on past a line that ends in "=".
      std::string value(property.value);
      while (value.ends_with('=') && !reader.AtEnd()) {
        value.pop_back();
        value += reader.Next();
      }
      decoded = DecodeQuotedPrintable(value);
      property.value = decoded;
    }
    card.Add(property);
  }
}

std::vector<Contact> ParseVCards(std::string_view text) {
  std::vector<Contact> contacts;
  std::vector<std::string_view> words;
  ReadVCards(text, [&](const VCardFields& fields) {
    Contact contact;
    contact.full_name = fields.full_name;
    contact.name_parts.assign(fields.n_parts.begin(), fields.n_parts.end());
    FullNameWords(fields.fn, &words);
    contact.name_parts.insert(contact.name_parts.end(), words.begin(),
                              words.end());
    contact.nicknames.assign(fields.nicknames.begin(), fields.nicknames.end());
    contact.emails.assign(fields.emails.begin(), fields.emails.end());
    contact.email = fields.emails[fields.preferred];
    contacts.push_back(std::move(contact));
  });
  return contacts;
}

void FullNameWords(std::string_view full_name,
                   std::vector<std::string_view>* words) {
  words->clear();
  std::size_t begin = 0;
  std::size_t i = 0;
  auto end_word = [&](std::size_t separator) {
    if (i > begin) words->push_back(full_name.substr(begin, i - begin));
    i += separator;
    begin = i;
  };
  while (i < full_name.size()) {
    if (full_name[i] == ' ') {
      end_word(1);
    } else if (full_name.substr(i, kIdeographicSpace.size()) ==
               kIdeographicSpace) {
      end_word(kIdeographicSpace.size());
    } else {
      ++i;
    }
  }
  end_word(0);
}

}  // namespace tavrin
