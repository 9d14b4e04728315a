// Small helpers shared by the libFuzzer targets: a check that aborts with a
// message, an independent UTF-8 validator and a private temporary folder.
#ifndef TAVRIN_TESTS_FUZZ_FUZZ_CHECK_H_
#define TAVRIN_TESTS_FUZZ_FUZZ_CHECK_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/files.h"

namespace tavrin::fuzz {

// Prints what failed and aborts, which libFuzzer records as a crash with the
// input that caused it.
[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(condition)                               \
  do {                                                      \
    if (!(condition)) {                                     \
      ::tavrin::fuzz::Fail(__FILE__, __LINE__, #condition); \
    }                                                       \
  } while (false)

// Prints text with every byte outside printable ASCII as \xNN.
inline void PrintEscaped(const char* label, std::string_view text) {
  std::fprintf(stderr, "  %s: \"", label);
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && u != '\\') {
      std::fputc(u, stderr);
    } else {
      std::fprintf(stderr, "\\x%02X", u);
    }
  }
  std::fprintf(stderr, "\"\n");
}

// Aborts unless two texts are equal, printing both.
#define FUZZ_CHECK_EQ(got, want)                                   \
  do {                                                             \
    const std::string fuzz_got_(got);                              \
    const std::string fuzz_want_(want);                            \
    if (fuzz_got_ != fuzz_want_) {                                 \
      ::tavrin::fuzz::PrintEscaped("got", fuzz_got_);              \
      ::tavrin::fuzz::PrintEscaped("want", fuzz_want_);            \
      ::tavrin::fuzz::Fail(__FILE__, __LINE__, #got " == " #want); \
    }                                                              \
  } while (false)

// True when text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF). Written from the Unicode table of well-formed
// byte sequences, apart from the reader's own validator.
inline bool IsUtf8(std::string_view text) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) {
    return static_cast<unsigned char>(text[k]);
  };
  while (i < text.size()) {
    unsigned char b = byte(i);
    std::size_t length;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// text with every byte that is not part of well-formed UTF-8 replaced by
// "?", for components whose input is UTF-8 by contract.
inline std::string ForceUtf8(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 1;
    while (length <= 4 && i + length <= text.size() &&
           !IsUtf8(text.substr(i, length))) {
      ++length;
    }
    if (length <= 4 && i + length <= text.size()) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += '?';
      ++i;
    }
  }
  return out;
}

// A folder of this process's own under $TMPDIR (or /tmp), made once and
// removed at exit; the targets remove their files after every input.
inline const std::string& TempFolder() {
  static const std::string folder = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base && *base ? base : "/tmp") + "/tavrin-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      Fail(__FILE__, __LINE__, "mkdtemp");
    }
    static std::string removed_at_exit;
    removed_at_exit = pattern;
    std::atexit([] { ::rmdir(removed_at_exit.c_str()); });
    return pattern;
  }();
  return folder;
}

// Writes data to path whole, replacing the file; aborts when it cannot.
inline void WriteFile(const std::string& path, std::string_view data) {
  if (!testing::WriteFile(path, data)) Fail(__FILE__, __LINE__, "write");
}

// The whole content of path; aborts when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail(__FILE__, __LINE__, "open for reading");
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) Fail(__FILE__, __LINE__, "read");
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace tavrin::fuzz

#endif  // TAVRIN_TESTS_FUZZ_FUZZ_CHECK_H_
