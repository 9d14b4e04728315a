/*
 * Checks where reported errors and warnings go: to an installed reporter, or to standard error
 * when none is set. The current reporter and the list of outcomes are shared by the whole process,
 * so tests that read the outcomes reset them first, and a test that installs a collector puts the
 * former reporter back.
 */
#include "common/report.h"

#include <gtest/gtest.h>

#include <clocale>

#include "tests/support/encode.h"

namespace tavrin {
namespace {

TEST(ReportTest, InstalledReporterCollectsTextsAndOutcomes) {
  CollectingReporter collector;
  Reporter* previous = SetReporter(&collector);
  ResetOutcomes();
  ReportError("メールファイルが開けません。", Outcome::kMailFileUnopenable);
  ReportError("フィールドエラー", Outcome::kFieldError);
  // The collector is a local object, so it is uninstalled before the assertions, one of which can
  // leave the function early.
  SetReporter(previous);
  ASSERT_EQ(collector.texts.size(), 2u);
  EXPECT_EQ(collector.texts[0], "メールファイルが開けません。");
  EXPECT_EQ(ReportedOutcomes(),
            (std::vector<Outcome>{Outcome::kMailFileUnopenable,
                                  Outcome::kFieldError}));
}

TEST(ReportTest, DefaultReporterWritesToStandardError) {
  SetReporter(nullptr);
  ::testing::internal::CaptureStderr();
  ReportError("フィールドエラー", Outcome::kFieldError);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Tavrin: フィールドエラー\n");
}

TEST(ReportTest, StandardErrorShowsControlCharactersAsQuestionMarks) {
  SetReporter(nullptr);
  ::testing::internal::CaptureStderr();
  // The length of 8 is needed because the text holds a NUL, which would otherwise end it after
  // "a". In the detail, CR and LF each become "?", which keeps it on its one indented line.
  ReportError(std::string("a\0b\x1b[2Jc", 8) + "のアドレスが不明です。",
              Outcome::kRecipientFailed, "550 no\r\nsuch user");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Tavrin: a?b?[2Jcのアドレスが不明です。\n  550 no??such user\n");
}

TEST(ReportTest, StandardErrorShowsC1ControlsAsQuestionMarks) {
  SetReporter(nullptr);
  ::testing::internal::CaptureStderr();
  // The literals are split after \x9b because a hex escape would take the following 2 as another
  // digit. The text has the control as two UTF-8 bytes and the detail as one raw byte; both end up
  // as a single "?".
  ReportError(
      "「evil\xc2\x9b"
      "2J」のアドレスが不明です。",
      Outcome::kRecipientFailed,
      "x\x9b"
      "2J");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Tavrin: 「evil?2J」のアドレスが不明です。\n  x?2J\n");
}

TEST(ReportTest, WarningsGoToTheReporterWithoutAnOutcome) {
  CollectingReporter collector;
  Reporter* previous = SetReporter(&collector);
  ResetOutcomes();
  ReportWarning("注意");
  SetReporter(previous);
  EXPECT_EQ(collector.warnings, std::vector<std::string>{"注意"});
  EXPECT_TRUE(collector.texts.empty());
  EXPECT_TRUE(ReportedOutcomes().empty());

  // The second half sends a warning down the standard error path, where it gets the same prefix
  // and filtering as an error.
  SetReporter(nullptr);
  ::testing::internal::CaptureStderr();
  ReportWarning("注意\x1b");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Tavrin: 注意?\n");
}

// Under a Shift_JIS or EUC-JP locale the terminal gets its own character
// set, the detail line too.
TEST(ReportTest, StandardErrorIsInTheLocalesCharacterSet) {
  // A copy is kept because later setlocale calls may overwrite the string returned here.
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  for (const char* locale : {"ja_JP.SJIS", "ja_JP.eucJP"}) {
    ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr) << locale;
    const char* set = std::string(locale) == "ja_JP.SJIS" ? "CP932" : "EUC-JP";
    SetReporter(nullptr);
    ::testing::internal::CaptureStderr();
    ReportError("フィールドエラー\x1b", Outcome::kFieldError, "詳細");
    ReportWarning("注意");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              testing::Encode(
                  "Tavrin: フィールドエラー?\n  詳細\nTavrin: 注意\n", set))
        << locale;
  }
  std::setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
}  // namespace tavrin
