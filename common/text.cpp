#include "common/text.h"

#include <charconv>
#include <system_error>

namespace tavrin {

std::string Trim(std::string_view text) {
  std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return std::string();
  std::size_t end = text.find_last_not_of(' ');
  return std::string(text.substr(begin, end - begin + 1));
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view Left(std::string_view text, std::size_t n) {
  return text.substr(0, n < text.size() ? n : text.size());
}

std::string_view MidFrom(std::string_view text, std::size_t start) {
  // Position 0 is read as 1, which also keeps start - 1 below from wrapping around.
  if (start == 0) start = 1;
  if (start > text.size()) return std::string_view();
  return text.substr(start - 1);
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

bool StartsWithKeyword(std::string_view text, std::string_view prefix) {
  // A text shorter than prefix fails here, since Left then returns fewer bytes.
  return UpperAscii(Left(text, prefix.size())) == prefix;
}

std::string ErrorNumberText(long number) {
  // A negative number already carries its minus sign.
  std::string text = std::to_string(number);
  if (number >= 0) text.insert(text.begin(), ' ');
  return text;
}

std::string JoinedWithCommas(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    // Tests the text so far, not the index: {"", "a"} gives "a", but {"a", "", "b"} gives "a, ,
    // b".
    if (!text.empty()) text += ", ";
    text += item;
  }
  return text;
}

bool TakeNumber(std::string_view* text, std::int64_t* value) {
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, *value);
  if (ec != std::errc() || p == end || (*p != ' ' && *p != '\n')) return false;
  text->remove_prefix(static_cast<std::size_t>(p - text->data()) + 1);
  return true;
}

}  // namespace tavrin
