// What a reader gets back as the body of a composed message, written apart
// from the composer so that tests and fuzz targets can check it.
#ifndef TAVRIN_TESTS_SUPPORT_EXPECTED_BODY_H_
#define TAVRIN_TESTS_SUPPORT_EXPECTED_BODY_H_

#include <string>
#include <string_view>

namespace tavrin::testing {

// CR, LF and CR LF each one CR LF, NUL gone where it stands, and a last
// line without a line end ended (also one of NUL alone).
inline std::string ExpectedBody(std::string_view text) {
  std::string out;
  bool open_line = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
      open_line = false;
      continue;
    }
    if (c != '\0') out += c;
    open_line = true;
  }
  if (open_line) out += "\r\n";
  return out;
}

// The text with each CR LF written as LF, as files on this system have it
// (a CR alone stays).
inline std::string WithLfEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SUPPORT_EXPECTED_BODY_H_
