/*
 * Turns what a run reported into one process exit status through the overloads of ExitStatusFor,
 * one test per kind of input except the flush and listing pair, which share a test. Several
 * conditions can hold at once, so a row with a single condition fixes its number and a row with
 * several fixes which number wins. The tables are independent of each other, because the ranking
 * differs from overload to overload.
 */
#include "startup/exit_status.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tavrin {
namespace {

TEST(ExitStatusFor, FirstRowThatAppliesWins) {
  using O = Outcome;
  // Rows with several outcomes list the winner after a lower-ranked one, so taking the first
  // report would fail. In "recipient then temporary" the two 67 reports also do not outvote the
  // single 75.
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExitStatusFor(c.outcomes), c.status) << c.label;
  }
}

// tavrin --flush and --queue: the status comes from what the flush or the
// listing returns, the first that applies of 74, 69, 67, 75, 0.
TEST(ExitStatusFor, FlushSummaryAndListing) {
  // Members a row does not name keep their defaults. The last four rows each add one condition
  // that outranks those before it: 75, then 67, then 69, then 74. A refusal beats a wait here, the
  // reverse of the outcome table above, where 75 beats 67.
  struct {
    const char* label;
    FlushSummary summary;
    int status;
  } cases[] = {
      {"nothing waiting", {}, 0},
      {"all delivered", {.delivered = 3}, 0},
      {"not due is no news", {.not_due = 2}, 0},
      {"waiting", {.delivered = 1, .waiting = 2}, 75},
      {"refused for good and waiting", {.waiting = 1, .failed = 1}, 67},
      {"transport unusable, messages wait",
       {.waiting = 1, .failed = 1, .sign_on_failed = true},
       69},
      {"queue unreadable",
       {.waiting = 1,
        .failed = 1,
        .queue_unreadable = true,
        .sign_on_failed = true},
       74},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExitStatusFor(c.summary), c.status) << c.label;
  }
  struct {
    const char* label;
    QueueListing listing;
    int status;
  } lists[] = {
      {"empty", {}, 0},
      {"waiting", {.waiting = 2}, 75},
      {"failed holds messages", {.waiting = 2, .failed = 1}, 67},
      {"unreadable", {.queue_unreadable = true}, 74},
  };
  for (const auto& c : lists) {
    EXPECT_EQ(ExitStatusFor(c.listing), c.status) << c.label;
  }
}

// tavrin --retry and --drop.
TEST(ExitStatusFor, QueueEdit) {
  // One success does not hide a failure: done = 1 with not_done still gives 74. An empty summary
  // counts as success.
  struct {
    const char* label;
    QueueEditSummary summary;
    int status;
  } cases[] = {
      {"done", {.done = 1}, 0},
      {"nothing to retry", {}, 0},
      {"no such id", {.not_found = true}, 66},
      {"not moved", {.not_done = true, .done = 1}, 74},
      {"queue unreadable", {.queue_unreadable = true, .not_found = true}, 74},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExitStatusFor(c.summary), c.status) << c.label;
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
    // The rows have no label, so the enumerator's number identifies a failing one.
    EXPECT_EQ(ExitStatusFor(c.result), c.status) << int(c.result);
  }
}

}  // namespace
}  // namespace tavrin
