#include "common/ini_text.h"

#include <climits>

#include "common/text.h"

namespace tavrin::ini_text {
namespace {

constexpr std::string_view kBlanks = " \t";

Line ClassifyLine(std::string_view text, std::size_t begin,
                  std::size_t content_end, std::size_t end) {
  Line line;
  line.begin = begin;
  line.content_end = content_end;
  line.end = end;
  std::string_view content = text.substr(begin, content_end - begin);
  std::string_view trimmed = TrimBlanks(content);
  if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') return line;
  if (trimmed[0] == '[') {
    std::string_view name = trimmed.substr(1);
    name = name.substr(0, name.find(']'));
    line.kind = LineKind::kSection;
    line.name = TrimBlanks(name);
    return line;
  }
  std::size_t equals = content.find('=');
  if (equals == std::string_view::npos) return line;
  line.name = TrimBlanks(content.substr(0, equals));
  if (line.name.empty()) return line;
  line.kind = LineKind::kKey;
  std::size_t value = content.find_first_not_of(kBlanks, equals + 1);
  line.value_begin =
      begin + (value == std::string_view::npos ? content.size() : value);
  return line;
}

// Editors on some systems start a UTF-8 file with a byte-order mark. It is
// no part of the first line: the section header after it must be found, and
// a write keeps it where it is.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::size_t TextBegin(std::string_view text) {
  return text.substr(0, kByteOrderMark.size()) == kByteOrderMark
             ? kByteOrderMark.size()
             : 0;
}

// Where a key stands in the file: the first section of that name and the
// first key of that name inside it. Keys before any section belong to none.
struct Match {
  std::optional<std::size_t> section;    // index of its header line
  std::optional<std::size_t> key;        // index of the key line
  std::size_t last_line_of_section = 0;  // its last key line, or its header
};

Match FindKey(const std::vector<Line>& lines, std::string_view section,
              std::string_view key) {
  Match match;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (line.kind == LineKind::kSection) {
      if (match.section) break;
      if (EqualsIgnoreAsciiCase(line.name, section)) {
        match.section = i;
        match.last_line_of_section = i;
      }
    } else if (line.kind == LineKind::kKey && match.section) {
      match.last_line_of_section = i;
      if (!match.key && EqualsIgnoreAsciiCase(line.name, key)) match.key = i;
    }
  }
  return match;
}

std::string_view ValueOf(std::string_view text, const Line& line) {
  std::string_view value = TrimBlanks(
      text.substr(line.value_begin, line.content_end - line.value_begin));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// The file's own line end: that of its first line, LF for a new file.
std::string_view LineEndOf(std::string_view text) {
  std::size_t lf = text.find('\n');
  if (lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r') {
    return "\r\n";
  }
  return "\n";
}

// A value that the reader would change (blanks at its ends would be trimmed,
// surrounding quotes dropped) is stored in quotes, so it reads back as given.
std::string EncodeValue(std::string_view value) {
  bool quote =
      !value.empty() &&
      (kBlanks.find(value.front()) != std::string_view::npos ||
       kBlanks.find(value.back()) != std::string_view::npos ||
       (value.size() >= 2 && value.front() == '"' && value.back() == '"'));
  std::string encoded;
  if (quote) encoded += '"';
  encoded += value;
  if (quote) encoded += '"';
  return encoded;
}

// Appends what must follow text[0, at) before a new line can start there:
// nothing when a line end is already there, else the line end it lacks.
void EndLineBefore(std::string_view text, std::size_t at, std::string& out) {
  if (at == TextBegin(text) || text[at - 1] == '\n') return;
  out += text[at - 1] == '\r' ? std::string_view("\n") : LineEndOf(text);
}

}  // namespace

std::string_view TrimBlanks(std::string_view text) {
  std::size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return std::string_view();
  std::size_t end = text.find_last_not_of(kBlanks);
  return text.substr(begin, end - begin + 1);
}

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t begin = TextBegin(text);
  while (begin < text.size()) {
    std::size_t lf = text.find('\n', begin);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    std::size_t content_end = lf == std::string_view::npos ? text.size() : lf;
    if (content_end > begin && text[content_end - 1] == '\r') --content_end;
    lines.push_back(ClassifyLine(text, begin, content_end, end));
    begin = end;
  }
  return lines;
}

std::optional<std::string> LookUp(std::string_view text,
                                  std::string_view section,
                                  std::string_view key) {
  std::vector<Line> lines = SplitLines(text);
  Match match = FindKey(lines, section, key);
  if (!match.key) return std::nullopt;
  return std::string(ValueOf(text, lines[*match.key]));
}

int ParseInt(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Past int's range the result is clamped, so stop growing there.
    if (value <= static_cast<long long>(INT_MAX) + 1) {
      value = value * 10 + (text[i] - '0');
    }
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// ---- Writing the new text -------------------------------------------------

std::string WithValue(std::string_view text, std::string_view section,
                      std::string_view key, std::string_view value) {
  std::vector<Line> lines = SplitLines(text);
  Match match = FindKey(lines, section, key);
  std::string_view eol = LineEndOf(text);
  std::string encoded = EncodeValue(value);
  std::string out;
  out.reserve(text.size() + section.size() + key.size() + encoded.size() + 8);
  if (match.key) {
    // In place: the key's spelling, the blanks around "=" and the line end
    // stay; only the value changes.
    const Line& line = lines[*match.key];
    out.append(text.substr(0, line.value_begin));
    out.append(encoded);
    out.append(text.substr(line.content_end));
    return out;
  }
  std::string new_line = std::string(key) + "=" + encoded + std::string(eol);
  if (match.section) {
    std::size_t at = lines[match.last_line_of_section].end;
    out.append(text.substr(0, at));
    EndLineBefore(text, at, out);
    out.append(new_line);
    out.append(text.substr(at));
    return out;
  }
  out.append(text);
  EndLineBefore(text, text.size(), out);
  out.append("[").append(section).append("]").append(eol);
  out.append(new_line);
  return out;
}

bool Writable(std::string_view section, std::string_view key,
              std::string_view value) {
  auto has_break = [](std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) !=
           std::string_view::npos;
  };
  if (has_break(section) || has_break(key) || has_break(value)) return false;
  // A name the reader would not find again is refused too.
  if (TrimBlanks(key) != key || key.empty() || key.front() == ';' ||
      key.front() == '#' || key.front() == '[' ||
      key.find('=') != std::string_view::npos) {
    return false;
  }
  return TrimBlanks(section) == section &&
         section.find(']') == std::string_view::npos;
}

}  // namespace tavrin::ini_text
