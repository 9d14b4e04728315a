#include "common/printable.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "tests/support/encode.h"

namespace tavrin {
namespace {

TEST(PrintableTest, ControlCharactersBecomeQuestionMarks) {
  struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"taro@example.jp", "taro@example.jp"},
      {"山田 太郎 <taro@example.jp>", "山田 太郎 <taro@example.jp>"},
      {std::string("a\0b", 3), "a?b"},
      {"a\r\nb\tc", "a??b?c"},
      {"\x1b[2J", "?[2J"},
      {"del\x7f", "del?"},
      // C1 controls in UTF-8: one "?" for the two bytes.
      {"evil\xc2\x9b"
       "2J",
       "evil?2J"},
      {"\xc2\x80\xc2\x85\xc2\x9f", "???"},
      // U+00A0 and later are no controls.
      {"\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
      // Bytes outside well-formed UTF-8: a raw CSI, a cut character, an
      // overlong slash, a surrogate.
      {"x\x9b"
       "2J",
       "x?2J"},
      {"\xe3\x81", "??"},
      {"\xc0\xaf", "??"},
      {"\xed\xa0\x80", "???"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Printable(c.input), c.expected) << c.input;
  }
}

TEST(PrintableTest, LongTextIsCutAtACharacter) {
  struct {
    std::string input;
    std::size_t max_bytes;
    std::string expected;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdef", 4, "abcd..."},
      {"あいう", 7, "あい..."},  // 3 bytes a character: never half of one
      {"ab\x1b"
       "cd",
       3, "ab?..."},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Printable(c.input, c.max_bytes), c.expected)
        << c.input << " " << c.max_bytes;
  }
}

// Text for the terminal is in the locale's character set, but under UTF-8
// and C, where it stays as the program holds it.
TEST(InLocaleCharsetTest, WritesTheLocalesCharacterSet) {
  const std::string text = "Tavrin: メールファイル a.txt が開けません。";
  const std::string windows = "①髙～";  // only CP932 has these
  struct {
    const char* locale;
    std::string utf8;
    std::string expected;
  } cases[] = {
      {"C.UTF-8", text + windows + "😀", text + windows + "😀"},
      {"C", text + windows + "😀", text + windows + "😀"},
      {"ja_JP.SJIS", text + windows, testing::Encode(text + windows, "CP932")},
      {"ja_JP.SJIS", "😀x\xE6", "?x?"},
      {"ja_JP.eucJP", text + "〜", testing::Encode(text + "〜", "EUC-JP")},
      {"ja_JP.eucJP", "①髙😀", "???"},
      {"ja_JP.eucJP", std::string(100000, 'a') + "①",
       std::string(100000, 'a') + "?"},
  };
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  for (const auto& c : cases) {
    ASSERT_NE(std::setlocale(LC_CTYPE, c.locale), nullptr)
        << c.locale << " (scripts/install-deps.sh makes it)";
    EXPECT_EQ(InLocaleCharset(c.utf8), c.expected)
        << c.locale << ": " << c.utf8;
  }
  std::setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
}  // namespace tavrin
