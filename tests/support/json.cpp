/*
 * Reads one JSON object in a single forward pass. ParseJson owns the position, and its helpers
 * move it along by reference, each leaving it just behind what it consumed. A failed read ends the
 * parse at once, and fields then keeps whatever was stored before it.
 */
#include "tests/support/json.h"

#include <cstdint>

namespace tavrin::testing {
namespace {

// Reads one JSON string starting at text[pos] == '"'; Python writes every
// non-ASCII character as \uXXXX (surrogate pairs above U+FFFF).
bool ReadJsonString(const std::string& text, std::size_t& pos,
                    std::string& value) {
  // Appends one code point as one to four UTF-8 bytes, the lead byte telling the length and each
  // later byte carrying six bits: U+3042 becomes E3 81 82.
  auto append_utf8 = [&value](uint32_t c) {
    if (c < 0x80) {
      value += static_cast<char>(c);
    } else if (c < 0x800) {
      value += static_cast<char>(0xC0 | (c >> 6));
      value += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      value += static_cast<char>(0xE0 | (c >> 12));
      value += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      value += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      value += static_cast<char>(0xF0 | (c >> 18));
      value += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      value += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      value += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  // The caller checks beforehand that four characters are left at this position.
  auto hex4 = [&text](std::size_t at) -> uint32_t {
    return static_cast<uint32_t>(std::stoul(text.substr(at, 4), nullptr, 16));
  };
  if (pos >= text.size() || text[pos] != '"') return false;
  ++pos;
  while (pos < text.size() && text[pos] != '"') {
    char c = text[pos++];
    if (c != '\\') {
      value += c;
      continue;
    }
    if (pos >= text.size()) return false;
    char e = text[pos++];
    switch (e) {
      case 'n':
        value += '\n';
        break;
      case 'r':
        value += '\r';
        break;
      case 't':
        value += '\t';
        break;
      case 'b':
        value += '\b';
        break;
      case 'f':
        value += '\f';
        break;
      case 'u': {
        if (pos + 4 > text.size()) return false;
        uint32_t unit = hex4(pos);
        pos += 4;
        if (unit >= 0xD800 && unit < 0xDC00 && pos + 6 <= text.size() &&
            text[pos] == '\\' && text[pos + 1] == 'u') {
          uint32_t low = hex4(pos + 2);
          pos += 6;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(unit);
        break;
      }
      default:
        // A quote, a backslash and a slash stand for themselves after the backslash.
        value += e;
    }
  }
  // The loop also stops at the end of the text, so a string without its closing quote is refused
  // here.
  if (pos >= text.size()) return false;
  ++pos;
  return true;
}

void SkipBlanks(const std::string& text, std::size_t& pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
}

}  // namespace

bool ParseJson(const std::string& text,
               std::map<std::string, std::vector<std::string>>& fields) {
  std::size_t pos = 0;
  SkipBlanks(text, pos);
  if (pos >= text.size() || text[pos++] != '{') return false;
  for (;;) {
    SkipBlanks(text, pos);
    // Parsing ends at the closing brace, so a line end printed after it does no harm.
    if (pos < text.size() && text[pos] == '}') return true;
    std::string key;
    if (!ReadJsonString(text, pos, key)) return false;
    SkipBlanks(text, pos);
    if (pos >= text.size() || text[pos++] != ':') return false;
    SkipBlanks(text, pos);
    // Looking the key up before its value is read gives an empty array an entry with an empty
    // list. A repeated key adds to the list it already has.
    std::vector<std::string>& values = fields[key];
    if (pos < text.size() && text[pos] == '[') {
      ++pos;
      for (;;) {
        SkipBlanks(text, pos);
        if (pos < text.size() && text[pos] == ']') {
          ++pos;
          break;
        }
        std::string value;
        // This also ends the loop for an array that is never closed, since no string can start at
        // the end of the text.
        if (!ReadJsonString(text, pos, value)) return false;
        values.push_back(std::move(value));
        SkipBlanks(text, pos);
        if (pos < text.size() && text[pos] == ',') ++pos;
      }
    } else {
      std::string value;
      if (!ReadJsonString(text, pos, value)) return false;
      values.push_back(std::move(value));
    }
    SkipBlanks(text, pos);
    if (pos < text.size() && text[pos] == ',') ++pos;
  }
}

}  // namespace tavrin::testing
