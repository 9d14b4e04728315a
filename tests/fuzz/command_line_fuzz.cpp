// Fuzzes the command-line grammar: the text form is compared with a second,
// plainly written reading of the same grammar, and the shell-word form must
// hold its own invariants on the same words.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "startup/command_line.h"
#include "tests/fuzz/fuzz_check.h"

namespace tavrin {
namespace {

std::string TrimSpaces(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && text[begin] == ' ') ++begin;
  while (end > begin && text[end - 1] == ' ') --end;
  return std::string(text.substr(begin, end - begin));
}

// The fields as the grammar defines them: field 0 starts at the first
// character, every "/" starts a new field, the last field that may be taken
// runs to the end of the text, and a final field that is "/" alone is not a
// field. Returns nullopt for empty text.
std::optional<std::vector<std::string>> ReferenceSplit(std::string_view text,
                                                       std::size_t max) {
  if (text.empty()) return std::nullopt;
  std::vector<std::size_t> starts = {0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '/') starts.push_back(i);
  }
  std::vector<std::string> fields;
  if (starts.size() > max) {
    for (std::size_t k = 0; k + 1 < max; ++k) {
      fields.push_back(
          TrimSpaces(text.substr(starts[k], starts[k + 1] - starts[k])));
    }
    fields.push_back(TrimSpaces(text.substr(starts[max - 1])));
    return fields;
  }
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    fields.push_back(
        TrimSpaces(text.substr(starts[k], starts[k + 1] - starts[k])));
  }
  std::string_view last = text.substr(starts.back());
  if (starts.size() == 1 || last != "/") fields.push_back(TrimSpaces(last));
  return fields;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// One option field by the option table; false for anything that is none.
bool ReferenceOption(const std::string& field, SendRequest& request) {
  if (field.size() < 2 || field[0] != '/') return false;
  switch (Upper(field[1])) {
    case 'S':
      if (field.size() >= 3 && field[2] == '=') {
        request.SignFile = field.substr(3);
        request.SignFlag = 1;
      } else {
        request.SignFile.clear();
        request.SignFlag = 0;
      }
      return true;
    case 'E':
      request.SendEach = 1;
      return true;
    case 'A':
      request.SendEach = 0;
      return true;
    default:
      return false;
  }
}

int ReferenceParse(const std::string& text, SendRequest& request) {
  std::optional<std::vector<std::string>> fields = ReferenceSplit(text, 3);
  if (!fields || fields->empty() || (*fields)[0].empty()) return -1;
  request.MailFile = (*fields)[0];
  for (std::size_t i = 1; i < fields->size(); ++i) {
    if (!ReferenceOption((*fields)[i], request)) return -1;
  }
  return static_cast<int>(fields->size());
}

// A request as the stored settings leave it, so that fields the command line
// does not name are seen to keep their values.
SendRequest StoredRequest() {
  SendRequest request;
  request.MailFile = "stored-mail";
  request.SignFile = "stored.sig";
  request.SignFlag = 7;
  request.SendEach = 5;
  return request;
}

void CheckSplit(const std::string& text) {
  constexpr const char* kUntouched = "\x01untouched";
  for (int16_t max = 1; max <= 4; ++max) {
    std::string fields[5];
    for (std::string& field : fields) field = kUntouched;
    int16_t n = SplitFields(text, max, fields);
    std::optional<std::vector<std::string>> want = ReferenceSplit(text, max);
    if (!want) {
      FUZZ_CHECK(n == -1);
      continue;
    }
    FUZZ_CHECK(n == static_cast<int16_t>(want->size()));
    for (int16_t k = 0; k < 5; ++k) {
      if (k < n) {
        FUZZ_CHECK(fields[k] == (*want)[k]);
      } else {
        FUZZ_CHECK(fields[k] == kUntouched);
      }
    }
  }
}

void CheckParse(const std::string& text) {
  SendRequest got = StoredRequest();
  SendRequest want = StoredRequest();
  int16_t n = ParseCommandLine(text, got);
  int expected = ReferenceParse(text, want);
  FUZZ_CHECK(n == expected);
  if (n < 0) return;  // a rejected request may be partly changed
  FUZZ_CHECK(got.MailFile == want.MailFile);
  FUZZ_CHECK(got.SignFile == want.SignFile);
  FUZZ_CHECK(got.SignFlag == want.SignFlag);
  FUZZ_CHECK(got.SendEach == want.SendEach);
}

// The same bytes as the shell's words, cut at every space (so empty words
// occur too, as quoted "" would give them).
void CheckArguments(const std::string& text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    std::size_t space = text.find(' ', start);
    words.push_back(text.substr(start, space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  if (text.empty()) words.clear();
  SendRequest request = StoredRequest();
  int16_t n = ParseArguments(words, request);
  FUZZ_CHECK(n == -1 || (n >= 1 && n <= 3));
  if (n < 0) return;
  // A last word of "/" alone, as the second or third word, adds no field.
  std::size_t fields = std::min<std::size_t>(words.size(), 3);
  if ((words.size() == 2 || words.size() == 3) &&
      TrimSpaces(words.back()) == "/") {
    --fields;
  }
  FUZZ_CHECK(static_cast<std::size_t>(n) == fields);
  FUZZ_CHECK(request.MailFile == TrimSpaces(words[0]));
  FUZZ_CHECK(!request.MailFile.empty() && request.MailFile[0] != '-');
}

}  // namespace
}  // namespace tavrin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  tavrin::CheckSplit(text);
  tavrin::CheckParse(text);
  tavrin::CheckArguments(text);
  return 0;
}
