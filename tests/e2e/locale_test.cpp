// The tavrin binary under the locales Japanese systems run (UTF-8,
// Shift_JIS, EUC-JP, and C as cron has it): one mail in each Japanese
// encoding, and standard error in the locale's character set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/encode.h"
#include "tests/support/files.h"
#include "tests/support/text.h"

namespace tavrin::testing {
namespace {

const std::string kTavrin = TAVRIN_BINARY_DIR "/tavrin";
const std::string kFixtures = TAVRIN_SOURCE_DIR "/tests/fixtures/mailfile/";

// The character set standard error is written in under each locale.
struct Locale {
  const char* lang;
  const char* charset;
};
const Locale kLocales[] = {
    {"C.UTF-8", "UTF-8"},
    {"C", "UTF-8"},
    {"ja_JP.SJIS", "CP932"},
    {"ja_JP.eucJP", "EUC-JP"},
};

class LocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kTavrin.c_str(), X_OK), 0) << kTavrin << " not built";
    folders_ = MakeTavrinFolders("locale");
    ASSERT_FALSE(folders_.folder.empty());
    WriteProfile("");
  }

  void WriteProfile(const std::string& extra) {
    WriteFile(folders_.config + "/tavrin/mailprofile.ini",
              "[Mail]\nfrom=山田 太郎 <taro@example.jp>\n" + extra);
  }

  void ClearOutbox() {
    for (const std::string& name : FilesIn(folders_.outbox + "/new")) {
      unlink((folders_.outbox + "/new/" + name).c_str());
    }
  }

  TavrinFolders folders_;
};

// Each file of the same_* set, written by iconv from one text, is sent as
// that text under every locale that reads its encoding: all four under
// UTF-8 and C, ISO-2022-JP under every locale.
TEST_F(LocaleTest, EveryEncodingArrivesAsWritten) {
  const std::string body =
      "各位\n\n来週の定例会議は、十月二十日（月）十時から第二会議室で行います"
      "。\n資料は「共有フォルダ」に置きました。ご確認ください。\n"
      "カタカナ、ひらがな、漢字、ＡＢＣ\u3000１２３、記号 ※ → ◎ ★\n以上\n";
  struct {
    const char* lang;
    std::vector<const char*> files;
  } cases[] = {
      {"C.UTF-8",
       {"same_utf8.txt", "same_cp932.txt", "same_euc_jp.txt",
        "same_iso_2022_jp.txt"}},
      {"C",
       {"same_utf8.txt", "same_cp932.txt", "same_euc_jp.txt",
        "same_iso_2022_jp.txt"}},
      {"ja_JP.SJIS", {"same_cp932.txt", "same_iso_2022_jp.txt"}},
      {"ja_JP.eucJP", {"same_euc_jp.txt", "same_iso_2022_jp.txt"}},
  };
  for (const auto& c : cases) {
    for (const char* file : c.files) {
      SCOPED_TRACE(std::string(file) + " under " + c.lang);
      ClearOutbox();
      ProcessResult run = RunTavrin(folders_, {kFixtures + file}, {}, c.lang);
      EXPECT_EQ(run.status, 0) << run.err;
      const std::vector<std::string> files = FilesIn(folders_.outbox + "/new");
      ASSERT_EQ(files.size(), 1u);
      ParsedMail mail = ParseMailFile(folders_.outbox + "/new/" + files[0]);
      EXPECT_EQ(mail.error, "");
      EXPECT_EQ(mail.subject, "会議の件について（第３回）");
      EXPECT_EQ(mail.body, body);
      EXPECT_EQ(mail.to_names, (std::vector<std::string>{"山田 太郎", ""}));
      EXPECT_EQ(
          mail.to_addresses,
          (std::vector<std::string>{"taro@example.jp", "hanako@example.jp"}));
    }
  }
}

// What standard error says, read back from the locale's character set: the
// program's own texts, names from the mail file and the system's error
// texts (in Japanese under a Japanese locale) alike.
TEST_F(LocaleTest, StandardErrorIsInTheLocalesCharacterSet) {
  const std::string missing = folders_.folder + "/missing.txt";
  WriteFile(folders_.folder + "/bad.txt", "TO: a@example.jp\nSUB: 件名\xFF\n");
  for (const Locale& locale : kLocales) {
    SCOPED_TRACE(locale.lang);
    const bool japanese = std::string(locale.lang).starts_with("ja_JP");
    WriteProfile("");
    ProcessResult run = RunTavrin(folders_, {missing}, {}, locale.lang);
    EXPECT_EQ(run.status, 66);
    // The design's line, then the file and the system's reason in the
    // locale's language.
    std::optional<std::string> opened = Decode(run.err, locale.charset);
    ASSERT_TRUE(opened.has_value()) << run.err;
    EXPECT_TRUE(opened->starts_with("Tavrin: メールファイルが開けません。\n  " +
                                    missing + " を読めません: "))
        << *opened;
    EXPECT_EQ(Contains(*opened, "No such file or directory"), !japanese)
        << *opened;

    // 0xFF is no character in any of the readings; the U+FFFD of the text
    // is "?" where the locale's set has no place for it.
    run = RunTavrin(folders_, {folders_.folder + "/bad.txt"}, {}, locale.lang);
    EXPECT_EQ(run.status, 0);
    std::optional<std::string> err = Decode(run.err, locale.charset);
    ASSERT_TRUE(err.has_value()) << run.err;
    EXPECT_TRUE(Contains(*err, "Tavrin: メールファイル " + folders_.folder +
                                   "/bad.txt の 2 行目に文字として読めないバイ"
                                   "トがあったため、" +
                                   (japanese ? "?" : "\uFFFD") +
                                   " に置き換えました。\n"))
        << *err;

    WriteProfile(
        "transport=sendmail\n[Sendmail]\nprogram=/nonexistent/sendmail\n");
    run = RunTavrin(folders_, {folders_.folder + "/bad.txt"}, {}, locale.lang);
    EXPECT_EQ(run.status, 69);
    err = Decode(run.err, locale.charset);
    ASSERT_TRUE(err.has_value()) << run.err;
    EXPECT_TRUE(Contains(*err, "Tavrin: ログオンに失敗しました: ")) << *err;
    EXPECT_TRUE(
        Contains(*err, japanese ? "そのようなファイルやディレクトリはありません"
                                : "No such file or directory"))
        << *err;
  }
}

}  // namespace
}  // namespace tavrin::testing
