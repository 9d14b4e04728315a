/*
 * Checks which reporter receives errors and warnings, what standard error shows when SetReporter
 * is given null, and which outcomes are recorded. The installed reporter and the recorded outcomes
 * outlive a single test, so tests that compare outcomes call ResetOutcomes first, and each
 * collector is replaced before it goes out of scope.
 */
#include "common/report.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(ReportTest, InstalledReporterCollectsTextsAndOutcomes) {
  CollectingReporter collector;
  Reporter* previous = SetReporter(&collector);
  ResetOutcomes();
  ReportError("メールファイルが開けません。", Outcome::kMailFileUnopenable);
  ReportError("フィールドエラー", Outcome::kFieldError);
  // Restored before the first ASSERT, which leaves the test on failure while the collector is a
  // local object.
  SetReporter(previous);
  ASSERT_EQ(collector.texts.size(), 2u);
  EXPECT_EQ(collector.texts[0], "メールファイルが開けません。");
  EXPECT_EQ(ReportedOutcomes(),
            (std::vector<Outcome>{Outcome::kMailFileUnopenable,
                                  Outcome::kFieldError}));
}

TEST(ReportTest, DefaultReporterWritesToStandardError) {
  SetReporter(nullptr);
  testing::internal::CaptureStderr();
  ReportError("フィールドエラー", Outcome::kFieldError);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Tavrin: フィールドエラー\n");
}

TEST(ReportTest, StandardErrorShowsControlCharactersAsQuestionMarks) {
  SetReporter(nullptr);
  testing::internal::CaptureStderr();
  // The length 8 keeps the NUL inside the string; without it the conversion from the literal would
  // stop after "a".
  ReportError(std::string("a\0b\x1b[2Jc", 8) + "のアドレスが不明です。",
              Outcome::kRecipientFailed, "550 no\r\nsuch user");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Tavrin: a?b?[2Jcのアドレスが不明です。\n  550 no??such user\n");
}

TEST(ReportTest, StandardErrorShowsC1ControlsAsQuestionMarks) {
  SetReporter(nullptr);
  testing::internal::CaptureStderr();
  // U+009B in UTF-8 is two bytes but gives one question mark, as does the bare byte in the detail.
  // The literals are split because the hex escape would otherwise take the 2 as another digit.
  ReportError(
      "「evil\xc2\x9b"
      "2J」のアドレスが不明です。",
      Outcome::kRecipientFailed,
      "x\x9b"
      "2J");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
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

  SetReporter(nullptr);
  testing::internal::CaptureStderr();
  ReportWarning("注意\x1b");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tavrin: 注意?\n");
}

}  // namespace
}  // namespace tavrin
