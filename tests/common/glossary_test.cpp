/*
 * Checks the wording of two helpers for messages shown to the user: WithProfile, which names the
 * mail profile after a sentence, and SystemErrorText, which may add a hint to the system's own
 * text.
 */
#include "common/glossary.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "gtest/gtest.h"

namespace tavrin::glossary {
namespace {

TEST(GlossaryTest, ProfileIsASentenceOfItsOwn) {
  const std::string path = "/home/taro/.config/tavrin/mailprofile.ini";
  struct {
    const char* name;
    std::string sentence;
    std::string expected;
  } cases[] = {
      {"sentence", "メールの送信方法を準備できません。",
       "メールの送信方法を準備できません。メールプロファイル: " + path},
      {"ending in a parenthesis", "出力が長すぎます (64 KiB まで)。",
       "出力が長すぎます (64 KiB まで)。メールプロファイル: " + path},
      {"server reply, no full stop", "拒否されました: 554 5.7.1 denied",
       "拒否されました: 554 5.7.1 denied。メールプロファイル: " + path},
      {"empty", "", "メールプロファイル: " + path},
  };
  // A full stop is put in only where the sentence lacks one, as after "denied"; an empty sentence
  // gets nothing in front of the profile's.
  for (const auto& c : cases) {
    EXPECT_EQ(WithProfile(c.sentence, path), c.expected) << c.name;
  }
}

TEST(GlossaryTest, CommonSystemErrorsGetAHint) {
  struct {
    int error;
    const char* hint;  // nullptr: the system's text alone
  } cases[] = {
      {EACCES, "ファイルとフォルダーの権限を確かめてください"},
      {EPERM, "ファイルとフォルダーの権限を確かめてください"},
      {ENOSPC, "ディスクの空きを確かめてください"},
      {EROFS, "読み取り専用のファイルシステムです"},
      {ECONNREFUSED,
       "サーバーが動いているか、url= のポート番号を確かめてください"},
      {EHOSTUNREACH, "ネットワークの接続と url= のホスト名を確かめてください"},
      {ENOENT, nullptr},
      {EBADF, nullptr},
  };
  for (const auto& c : cases) {
    // Built with strerror, so the test does not depend on the C library's wording; the comma
    // belongs to the hint and is absent without one.
    const std::string expected =
        std::string(std::strerror(c.error)) +
        (c.hint ? std::string("、") + c.hint : std::string());
    EXPECT_EQ(SystemErrorText(c.error), expected) << "errno " << c.error;
  }
}

}  // namespace
}  // namespace tavrin::glossary
