/*
 * Reduces what a run ended with to one process exit status. A send's outcomes go through a ranked
 * table, queue flushes and listings share one chain of checks, and queue edits and the settings
 * window have their own mappings. Where several problems coincide, the order of the checks picks
 * the status, so reordering them changes what callers see.
 */
#include "startup/exit_status.h"

#include <algorithm>

namespace tavrin {
namespace {

// First row that applies wins.
struct Row {
  Outcome outcome;
  int status;
};
// A temporary failure ranks above a refused recipient: a send reporting both ends with 75, not 67.
constexpr Row kTable[] = {
    {Outcome::kMailFileUnopenable, kExitNoMailFile},
    {Outcome::kFieldError, kExitFieldError},
    {Outcome::kSignOnFailed, kExitSignOnFailed},
    {Outcome::kSendTemporary, kExitTemporary},
    {Outcome::kRecipientFailed, kExitRecipientFailed},
    {Outcome::kSignatureUnopenable, kExitSideFailure},
    {Outcome::kSignOffFailed, kExitSideFailure},
};

// The queue commands' statuses, first that applies.
int QueueStatus(bool unreadable, bool sign_on_failed, int failed, int waiting) {
  if (unreadable) return kExitSideFailure;
  if (sign_on_failed) return kExitSignOnFailed;
  // Here failed outranks waiting, the reverse of the table: failed 1 with waiting 2 gives 67.
  if (failed > 0) return kExitRecipientFailed;
  if (waiting > 0) return kExitTemporary;
  return kExitOk;
}

}  // namespace

int ExitStatusFor(const std::vector<Outcome>& outcomes) {
  // Walking the table rather than outcomes makes their order and repeats irrelevant.
  for (const Row& row : kTable) {
    if (std::find(outcomes.begin(), outcomes.end(), row.outcome) !=
        outcomes.end()) {
      return row.status;
    }
  }
  return kExitOk;
}

int ExitStatusFor(const FlushSummary& summary) {
  return QueueStatus(summary.queue_unreadable, summary.sign_on_failed,
                     summary.failed, summary.waiting);
}

int ExitStatusFor(const QueueListing& listing) {
  // A listing carries no sign-on result, so 69 cannot come out.
  return QueueStatus(listing.queue_unreadable, false, listing.failed,
                     listing.waiting);
}

int ExitStatusFor(const QueueEditSummary& summary) {
  if (summary.queue_unreadable || summary.not_done) return kExitSideFailure;
  if (summary.not_found) return kExitNoMailFile;
  return kExitOk;
}

int ExitStatusFor(SettingsWindowResult result) {
  switch (result) {
    case SettingsWindowResult::kClosed:
      return kExitOk;
    case SettingsWindowResult::kNotSaved:
      return kExitNotSaved;
    case SettingsWindowResult::kNoDisplay:
    case SettingsWindowResult::kDisplayLost:
      break;
  }
  return kExitNoDisplay;
}

}  // namespace tavrin
