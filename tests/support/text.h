// Looking for text in what a test got back: a program's output, a server's
// log, a message.
#ifndef TAVRIN_TESTS_SUPPORT_TEXT_H_
#define TAVRIN_TESTS_SUPPORT_TEXT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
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

// FNV-1a over the bytes: a short fingerprint of a large text for a failure
// message.
inline std::uint64_t Fingerprint(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Whether got and expected hold the same bytes. A failure says what a
// person can act on without printing megabytes (gtest's diff of two 10 MB
// strings grew a test to 23 GB): both sizes and fingerprints, the first
// offset where they differ, and a few escaped bytes of each around it.
// Use it wherever a text may be large: EXPECT_TRUE(SameBytes(got, want)).
inline ::testing::AssertionResult SameBytes(std::string_view got,
                                            std::string_view expected) {
  if (got == expected) return ::testing::AssertionSuccess();
  const std::size_t at =
      std::mismatch(got.begin(), got.end(), expected.begin(), expected.end())
          .first -
      got.begin();
  auto around = [at](std::string_view text) {
    const std::size_t from = at < 16 ? 0 : at - 16;
    std::string shown;
    for (char c : text.substr(from, 48)) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x20 && u < 0x7F && c != '\\') {
        shown += c;
      } else {
        static const char kHex[] = "0123456789abcdef";
        shown += "\\x";
        shown += kHex[u >> 4];
        shown += kHex[u & 15];
      }
    }
    return shown;
  };
  return ::testing::AssertionFailure()
         << "got " << got.size() << " bytes (fingerprint " << std::hex
         << Fingerprint(got) << "), expected " << std::dec << expected.size()
         << " bytes (fingerprint " << std::hex << Fingerprint(expected)
         << std::dec << "); first difference at offset " << at
         << "\n  got:      \"" << around(got) << "\"\n  expected: \""
         << around(expected) << "\"";
}

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SUPPORT_TEXT_H_
