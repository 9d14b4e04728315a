// Looking for text in what a test got back: a program's output, a server's
// log, a message.
#ifndef TAVRIN_TESTS_SUPPORT_TEXT_H_
#define TAVRIN_TESTS_SUPPORT_TEXT_H_

#include <cstddef>
#include <string_view>

namespace tavrin::testing {

inline bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// How many times part stands in text, not overlapping.
inline std::size_t Count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SUPPORT_TEXT_H_
