#include "startup/exit_status.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tavrin {
namespace {

TEST(ExitStatusFor, FirstRowThatAppliesWins) {
  using O = Outcome;
  struct {
    const char* label;
    std::vector<Outcome> outcomes;
    int status;
  } cases[] = {
      {"nothing reported", {}, 0},
      {"mail file", {O::kMailFileUnopenable}, 66},
      {"field error", {O::kFieldError}, 65},
      {"sign-on", {O::kSignOnFailed}, 69},
      {"temporary", {O::kSendTemporary}, 75},
      {"recipient", {O::kRecipientFailed}, 67},
      {"signature", {O::kSignatureUnopenable}, 74},
      {"sign-off", {O::kSignOffFailed}, 74},
      // The table's order decides, not the order of the reports.
      {"signature then field", {O::kSignatureUnopenable, O::kFieldError}, 65},
      {"recipient then temporary",
       {O::kRecipientFailed, O::kSendTemporary, O::kRecipientFailed},
       75},
      {"signature, recipient, sign-off",
       {O::kSignatureUnopenable, O::kRecipientFailed, O::kSignOffFailed},
       67},
      {"sign-on and signature",
       {O::kSignatureUnopenable, O::kSignOnFailed},
       69},
      {"everything",
       {O::kSignOffFailed, O::kRecipientFailed, O::kSendTemporary,
        O::kSignOnFailed, O::kFieldError, O::kMailFileUnopenable},
       66},
      // tavrin --flush and --queue.
      {"queue unreadable", {O::kQueueWaiting, O::kQueueUnreadable}, 74},
      {"transport unusable, messages wait",
       {O::kQueueWaiting, O::kSignOnFailed},
       69},
      {"refused for good and waiting",
       {O::kQueueWaiting, O::kQueueRefused},
       67},
      {"waiting", {O::kQueueWaiting}, 75},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExitStatusFor(c.outcomes), c.status) << c.label;
  }
}

TEST(ExitStatusFor, SettingsWindowResult) {
  const struct {
    SettingsWindowResult result;
    int status;
  } cases[] = {
      {SettingsWindowResult::kClosed, kExitOk},
      {SettingsWindowResult::kNotSaved, 74},
      {SettingsWindowResult::kNoDisplay, 78},
      // Saved, but the display went away under the window.
      {SettingsWindowResult::kDisplayLost, 78},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExitStatusFor(c.result), c.status) << int(c.result);
  }
}

}  // namespace
}  // namespace tavrin
