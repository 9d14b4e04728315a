#include "startup/exit_status.h"

#include <algorithm>

namespace tavrin {
namespace {

// First row that applies wins.
struct Row {
  Outcome outcome;
  int status;
};
constexpr Row kTable[] = {
    {Outcome::kQueueUnreadable, kExitSideFailure},
    {Outcome::kMailFileUnopenable, kExitNoMailFile},
    {Outcome::kFieldError, kExitFieldError},
    {Outcome::kSignOnFailed, kExitSignOnFailed},
    {Outcome::kSendTemporary, kExitTemporary},
    {Outcome::kRecipientFailed, kExitRecipientFailed},
    {Outcome::kSignatureUnopenable, kExitSideFailure},
    {Outcome::kSignOffFailed, kExitSideFailure},
    // Only tavrin --flush and --queue record these.
    {Outcome::kQueueRefused, kExitRecipientFailed},
    {Outcome::kQueueWaiting, kExitTemporary},
};

}  // namespace

int ExitStatusFor(const std::vector<Outcome>& outcomes) {
  for (const Row& row : kTable) {
    if (std::find(outcomes.begin(), outcomes.end(), row.outcome) !=
        outcomes.end()) {
      return row.status;
    }
  }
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
