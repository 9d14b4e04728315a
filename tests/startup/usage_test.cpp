/*
 * Checks the choice of language for the usage text and that both texts stay complete. The locale
 * values are passed as arguments, so the tests neither read nor change the environment. UsageText
 * takes the language as a plain bool, which lets both texts be tested whatever the locale.
 */
#include "startup/usage.h"

#include <string>

#include "gtest/gtest.h"

namespace tavrin {
namespace {

TEST(IsJapaneseMessageLocale, FollowsThePosixOrderOfTheVariables) {
  // A null pointer stands for an unset variable. The language must be exactly "ja" in lower case,
  // ended by the string's end or a separator: "ja@modifier" matches, "jam" does not.
  struct {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    bool japanese;
  } cases[] = {
      {nullptr, nullptr, nullptr, false},
      {nullptr, nullptr, "ja_JP.UTF-8", true},
      {nullptr, nullptr, "ja_JP.eucJP", true},
      {nullptr, nullptr, "ja_JP", true},
      {nullptr, nullptr, "ja", true},
      {nullptr, nullptr, "ja@modifier", true},
      {nullptr, nullptr, "C.UTF-8", false},
      {nullptr, nullptr, "en_US.UTF-8", false},
      {nullptr, nullptr, "jam", false},
      {nullptr, nullptr, "JA_JP.UTF-8", false},
      // LC_MESSAGES over LANG, LC_ALL over both.
      {nullptr, "ja_JP.UTF-8", "C", true},
      {nullptr, "C", "ja_JP.UTF-8", false},
      {"C", "ja_JP.UTF-8", "ja_JP.UTF-8", false},
      {"ja_JP.UTF-8", "C", "C", true},
      // An empty variable counts as unset.
      {"", "", "ja_JP.UTF-8", true},
      {"", "ja_JP.UTF-8", "", true},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    // Building a std::string from a null pointer is undefined, so null is printed as a word. The
    // quotes keep an empty value distinct from an unset one.
    auto shown = [](const char* v) {
      return v ? "\"" + std::string(v) + "\"" : std::string("unset");
    };
    EXPECT_EQ(IsJapaneseMessageLocale(c.lc_all, c.lc_messages, c.lang),
              c.japanese)
        << "LC_ALL=" << shown(c.lc_all)
        << " LC_MESSAGES=" << shown(c.lc_messages) << " LANG=" << shown(c.lang);
  }
}

// Every option and every exit status is in both texts.
TEST(UsageText, BothLanguagesNameEveryOptionAndStatus) {
  const std::string english = UsageText(false);
  const std::string japanese = UsageText(true);
  EXPECT_TRUE(english.starts_with("Usage: tavrin ")) << english;
  EXPECT_TRUE(japanese.starts_with("使い方: tavrin ")) << japanese;
  // The spaces are part of the search: "/s " is not satisfied by "/s=", nor " 0 " by a number that
  // ends in 0.
  for (const char* word :
       {"/s=", "/s ", "/e ", "/a ", "--flush", "--due", "--queue", "--retry",
        "--drop", " 0 ", "66 ", "65 ", "69 ", "75 ", "67 ", "74 ", "78 ",
        "tavrin(1)", "mailprofile.ini(5)"}) {
    EXPECT_NE(english.find(word), std::string::npos) << "English: " << word;
    EXPECT_NE(japanese.find(word), std::string::npos) << "Japanese: " << word;
  }
  EXPECT_TRUE(english.ends_with(".\n"));
  EXPECT_TRUE(japanese.ends_with("。\n"));
}

}  // namespace
}  // namespace tavrin
