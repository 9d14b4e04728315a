// Fuzzes the profile routines: any bytes as an INI file, one of our keys
// saved, and the file compared line by line with what it was.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ini_file.h"
#include "tests/fuzz/fuzz_check.h"

namespace tavrin {
namespace {

constexpr std::string_view kSection = "Setup";
constexpr std::string_view kKeys[] = {"signature", "signflag", "sendtype"};
constexpr std::string_view kMissing = "\x01missing";

// Lines cut after each LF, which stays with its line; a last line without
// one is a line too.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// The line end a line carries: CR LF, LF, a CR with no LF (only a last line
// can have that), or nothing.
std::string_view EndOf(std::string_view line) {
  if (line.ends_with("\r\n")) return "\r\n";
  if (line.ends_with("\n")) return "\n";
  if (line.ends_with("\r")) return "\r";
  return "";
}

bool HasBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? a[i] - 'a' + 'A' : a[i];
    char y = b[i] >= 'a' && b[i] <= 'z' ? b[i] - 'a' + 'A' : b[i];
    if (x != y) return false;
  }
  return true;
}

// A complete new line: one line end (CR LF or LF) at its end and no other
// line break.
bool IsNewLine(std::string_view line) {
  std::string_view end = EndOf(line);
  if (end != "\n" && end != "\r\n") return false;
  return !HasBreak(line.substr(0, line.size() - end.size()));
}

// A new "signflag=..." line.
bool IsNewKeyLine(std::string_view line) {
  if (!IsNewLine(line)) return false;
  std::size_t equals = line.find('=');
  return equals != std::string_view::npos &&
         SameName(TrimBlanks(line.substr(0, equals)), "signflag");
}

// A new "[Setup]" line.
bool IsNewSectionLine(std::string_view line) {
  if (!IsNewLine(line)) return false;
  std::string_view content =
      TrimBlanks(line.substr(0, line.find_first_of("\r\n")));
  return content.size() >= 2 && content.front() == '[' &&
         content.back() == ']' &&
         SameName(TrimBlanks(content.substr(1, content.size() - 2)), kSection);
}

// new_line is old_line with only its value changed: the same bytes up to
// the value (after the first "=" and the blanks that follow it), the same
// line end, and no line break in between.
bool IsValueReplaced(std::string_view old_line, std::string_view new_line) {
  std::size_t equals = old_line.find('=');
  if (equals == std::string_view::npos) return false;
  std::string_view end = EndOf(old_line);
  std::string_view content = old_line.substr(0, old_line.size() - end.size());
  std::size_t value = content.find_first_not_of(" \t", equals + 1);
  if (value == std::string_view::npos) value = content.size();
  std::string_view head = old_line.substr(0, value);
  if (!new_line.starts_with(head) || !new_line.ends_with(end)) return false;
  if (new_line.size() < head.size() + end.size()) return false;
  return !HasBreak(
      new_line.substr(head.size(), new_line.size() - head.size() - end.size()));
}

// old_line, an unended last line, with the line end that a line written
// after it needs.
bool IsLineEnded(std::string_view old_line, std::string_view new_line) {
  if (!new_line.starts_with(old_line)) return false;
  std::string_view added = new_line.substr(old_line.size());
  if (old_line.ends_with("\r")) return added == "\n";
  return added == "\n" || added == "\r\n";
}

// Checks that after differs from before in one of the ways a write may
// change a file: the key's value replaced in place; a key line inserted (in
// its section); or a new section with the key appended at the end. Before
// an insertion at the very end, a last line without a line end gets one.
void CheckOneLineChanged(const std::string& before, const std::string& after) {
  std::vector<std::string> b = Lines(before);
  std::vector<std::string> a = Lines(after);
  std::size_t prefix = 0;
  while (prefix < b.size() && prefix < a.size() && b[prefix] == a[prefix]) {
    ++prefix;
  }
  std::size_t suffix = 0;
  while (suffix + prefix < b.size() && suffix + prefix < a.size() &&
         b[b.size() - 1 - suffix] == a[a.size() - 1 - suffix]) {
    ++suffix;
  }
  std::vector<std::string> removed(b.begin() + prefix, b.end() - suffix);
  std::vector<std::string> added(a.begin() + prefix, a.end() - suffix);
  FUZZ_CHECK(removed.size() <= 1);
  if (removed.empty() && added.empty()) return;  // same value written again
  if (removed.size() == 1 && added.size() == 1 &&
      IsValueReplaced(removed[0], added[0])) {
    return;
  }
  std::size_t next = 0;
  if (removed.size() == 1) {
    // Only the unended last line may change, and only by getting its end.
    FUZZ_CHECK(suffix == 0 && prefix + 1 == b.size());
    FUZZ_CHECK(EndOf(removed[0]) == "" || EndOf(removed[0]) == "\r");
    FUZZ_CHECK(!added.empty() && IsLineEnded(removed[0], added[0]));
    next = 1;
  }
  std::size_t left = added.size() - next;
  if (left == 1) {
    FUZZ_CHECK(IsNewKeyLine(added[next]));
  } else {
    FUZZ_CHECK(left == 2);
    FUZZ_CHECK(suffix == 0);  // a new section goes at the end
    FUZZ_CHECK(IsNewSectionLine(added[next]));
    FUZZ_CHECK(IsNewKeyLine(added[next + 1]));
  }
}

// The value to save: the input's last bytes, with the three that no line
// can carry turned into other text. Blanks and quotes stay, so values that
// need quoting are written too.
std::string ValueFrom(std::string_view input) {
  std::string value(
      input.substr(input.size() - std::min<std::size_t>(input.size(), 12)));
  for (char& c : value) {
    if (c == '\r' || c == '\n' || c == '\0') c = '_';
  }
  return value;
}

void CheckProfile(const std::string& input) {
  const std::string path = fuzz::TempFolder() + "/sendmail.ini";
  fuzz::WriteFile(path, input);

  std::string old_values[3];
  ProfileFile profile = ProfileFile::Load(path);
  for (int i = 0; i < 3; ++i) {
    old_values[i] = ReadProfileString(path, kSection, kKeys[i], kMissing);
    FUZZ_CHECK(profile.GetString(kSection, kKeys[i], kMissing) ==
               old_values[i]);
    FUZZ_CHECK(ReadProfileInt(path, kSection, kKeys[i], -12345) ==
               profile.GetInt(kSection, kKeys[i], -12345));
  }

  const std::string value = ValueFrom(input);
  FUZZ_CHECK(WriteProfileString(path, kSection, "signflag", value));
  const std::string after = fuzz::ReadFile(path);
  CheckOneLineChanged(input, after);

  FUZZ_CHECK(ReadProfileString(path, kSection, "signflag", kMissing) == value);
  FUZZ_CHECK(ReadProfileString(path, kSection, "signature", kMissing) ==
             old_values[0]);
  FUZZ_CHECK(ReadProfileString(path, kSection, "sendtype", kMissing) ==
             old_values[2]);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace tavrin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::CheckProfile(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
