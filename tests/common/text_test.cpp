/*
 * Checks the text helpers on small inputs: trimming, ASCII upper-casing, keyword prefixes,
 * substrings and number formatting. Empty, too short and UTF-8 inputs pin down the edge cases.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(TextTest, TrimRemovesOnlySpaces) {
  struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"  a b  ", "a b"},
      {"\ta\t", "\ta\t"},
      {" \xE3\x80\x80x\xE3\x80\x80 ", "\xE3\x80\x80x\xE3\x80\x80"},  // U+3000
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.input), c.expected) << "input '" << c.input << "'";
  }
}

TEST(TextTest, KeywordsUpperCaseOnlyAsciiLetters) {
  // The two UTF-8 bytes of the accented letter stay as they are, and the z after them is still
  // raised.
  EXPECT_EQ(UpperAscii("to: ab\xC3\xA9z"), "TO: AB\xC3\xA9Z");
  EXPECT_TRUE(StartsWithKeyword("sUb: x", "SUB:"));
  EXPECT_FALSE(StartsWithKeyword("SUBJECT: x", "SUB:"));
  EXPECT_FALSE(StartsWithKeyword("SU", "SUB:"));
}

TEST(TextTest, PositionsCountFromOne) {
  EXPECT_EQ(Left("abc", 2), "ab");
  EXPECT_EQ(Left("abc", 10), "abc");
  // Position 4 is index 3, the "x"; a start past the end gives an empty string.
  EXPECT_EQ(MidFrom("/s=x", 4), "x");
  EXPECT_EQ(MidFrom("/s=", 4), "");
  EXPECT_EQ(MidFrom("/s", 4), "");
}

TEST(TextTest, ErrorNumberHasOneSpaceBeforeNonNegative) {
  EXPECT_EQ(ErrorNumberText(7), " 7");
  EXPECT_EQ(ErrorNumberText(0), " 0");
  EXPECT_EQ(ErrorNumberText(-3), "-3");
  EXPECT_EQ(ErrorNumberText(550), " 550");
}

}  // namespace
}  // namespace tavrin
