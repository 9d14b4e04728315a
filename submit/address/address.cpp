// Mail address syntax checks.
#include "submit/address/address.h"

#include <arpa/inet.h>

#include <string>

namespace tavrin {
namespace {

constexpr std::size_t kMaxLocalPart = 64;
constexpr std::size_t kMaxAddrSpec = 254;
constexpr std::size_t kMaxLabel = 63;
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";  // U+3000

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// RFC 5322 atext: letters, digits and these printable specials.
bool IsAtext(char c) {
  return IsAlnum(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) !=
                           std::string_view::npos;
}

bool IsDotAtom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  char previous = '\0';
  for (char c : text) {
    if (c == '.' ? previous == '.' : !IsAtext(c)) return false;
    previous = c;
  }
  return true;
}

bool IsLdhLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!IsAlnum(c) && c != '-') return false;
  }
  return true;
}

bool IsLdhDomain(std::string_view domain) {
  std::size_t start = 0;
  while (true) {
    std::size_t dot = domain.find('.', start);
    if (!IsLdhLabel(domain.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// "[192.0.2.1]" or "[IPv6:2001:db8::1]"; inet_pton accepts exactly the
// dotted-quad and RFC 4291 text forms that RFC 5321 allows here.
bool IsAddressLiteral(std::string_view domain) {
  if (domain.size() < 3 || domain.front() != '[' || domain.back() != ']') {
    return false;
  }
  std::string_view inner = domain.substr(1, domain.size() - 2);
  // The tag is matched without regard to case, as RFC 5321 literals are.
  bool ipv6 = inner.size() > 5 && (inner[0] | 0x20) == 'i' &&
              (inner[1] | 0x20) == 'p' && (inner[2] | 0x20) == 'v' &&
              inner.substr(3, 2) == "6:";
  if (ipv6) inner.remove_prefix(5);
  // inet_pton reads a C string: refuse anything (a NUL above all) that it
  // would not see before handing the text over.
  if (inner.find_first_not_of("0123456789abcdefABCDEF:.") !=
      std::string_view::npos) {
    return false;
  }
  std::string address(inner);
  unsigned char buffer[16];
  return inet_pton(ipv6 ? AF_INET6 : AF_INET, address.c_str(), buffer) == 1;
}

// Removes ASCII spaces and U+3000 from both ends.
std::string_view TrimNameSpaces(std::string_view text) {
  while (!text.empty()) {
    if (text.front() == ' ') {
      text.remove_prefix(1);
    } else if (text.starts_with(kIdeographicSpace)) {
      text.remove_prefix(kIdeographicSpace.size());
    } else {
      break;
    }
  }
  while (!text.empty()) {
    if (text.back() == ' ') {
      text.remove_suffix(1);
    } else if (text.ends_with(kIdeographicSpace)) {
      text.remove_suffix(kIdeographicSpace.size());
    } else {
      break;
    }
  }
  return text;
}

// Reads a display name as RFC 5322's phrase: words that are plain text or
// quoted strings, in any mix (`山田 "太郎"`, `"山田" 太郎`). The quotes go,
// a backslash in a quoted string takes the next character as it is, the
// spaces between words stay as written, and those at either end go.
// nullopt for a quoted string left open, or for a character outside one
// that would make the text read as a second mailbox, a group or a quoted
// string.
std::optional<std::string> ParseDisplayName(std::string_view text) {
  std::string name;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '"') {
      if (std::string_view("<>,;:@\\").find(c) != std::string_view::npos) {
        return std::nullopt;
      }
      name += c;
      continue;
    }
    for (++i;; ++i) {
      if (i == text.size()) return std::nullopt;  // no closing quote
      if (text[i] == '"') break;
      if (text[i] == '\\' && ++i == text.size()) return std::nullopt;
      name += text[i];
    }
  }
  return std::string(TrimNameSpaces(name));
}

// Finds the "<" that opens the address: the first one outside a quoted
// display name.
std::size_t FindOpeningAngle(std::string_view text) {
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '<') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool IsValidAddrSpec(std::string_view text) {
  if (text.size() > kMaxAddrSpec) return false;
  std::size_t at = text.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = text.substr(0, at);
  std::string_view domain = text.substr(at + 1);
  // Every byte of a dot-atom or LDH domain is printable ASCII, so these
  // checks also refuse controls, spaces, brackets and non-ASCII text.
  if (local.size() > kMaxLocalPart || !IsDotAtom(local)) return false;
  return IsLdhDomain(domain) || IsAddressLiteral(domain);
}

bool HasControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::optional<MailAddress> ParseMailbox(std::string_view text) {
  if (HasControlCharacter(text)) return std::nullopt;
  text = TrimNameSpaces(text);
  std::size_t open = FindOpeningAngle(text);
  if (open == std::string_view::npos) {
    if (!IsValidAddrSpec(text)) return std::nullopt;
    return MailAddress{std::string(), std::string(text)};
  }
  std::size_t close = text.find('>', open);
  if (close == std::string_view::npos) return std::nullopt;
  if (!TrimNameSpaces(text.substr(close + 1)).empty()) return std::nullopt;
  std::string_view addr_spec = text.substr(open + 1, close - open - 1);
  if (!IsValidAddrSpec(addr_spec)) return std::nullopt;
  std::optional<std::string> name = ParseDisplayName(text.substr(0, open));
  if (!name) return std::nullopt;
  return MailAddress{std::move(*name), std::string(addr_spec)};
}

}  // namespace tavrin
