// The exit statuses of the program, and the one table that maps what a run
// reported to its status.
#ifndef TAVRIN_STARTUP_EXIT_STATUS_H_
#define TAVRIN_STARTUP_EXIT_STATUS_H_

#include <vector>

#include "common/report.h"
#include "settings/settings_window.h"
#include "submit/queue/queue_edit.h"
#include "submit/queue/queue_flush.h"
#include "submit/queue/queue_list.h"

namespace tavrin {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFieldError = 65;       // EX_DATAERR
inline constexpr int kExitNoMailFile = 66;       // EX_NOINPUT
inline constexpr int kExitRecipientFailed = 67;  // EX_NOUSER
inline constexpr int kExitSignOnFailed = 69;     // EX_UNAVAILABLE
inline constexpr int kExitSideFailure = 74;      // EX_IOERR
inline constexpr int kExitTemporary = 75;        // EX_TEMPFAIL
inline constexpr int kExitNoDisplay = 78;        // EX_CONFIG
// The program's own words (--flush, --queue, ...) used wrongly.
inline constexpr int kExitUsage = 64;  // EX_USAGE
// Settings mode: the window was left but its values could not be saved.
inline constexpr int kExitNotSaved = 74;  // EX_IOERR

// The exit status of send mode for the outcomes a run reported: 0 when
// none, else the status of the first row of the table that applies: 66,
// 65, 69, 75, 67, 74 as the outcomes' comments say.
int ExitStatusFor(const std::vector<Outcome>& outcomes);

// The exit status of tavrin --flush, and of --queue, the first that
// applies: 74 the queue cannot be read, locked or written, 69 the profile's
// transport cannot be used (or is the outbox itself), 67 a message was
// refused for good or moved to failed (--queue: failed holds messages), 75
// messages still wait, 0 everything delivered or nothing waiting.
int ExitStatusFor(const FlushSummary& summary);
int ExitStatusFor(const QueueListing& listing);

// The exit status of tavrin --retry and --drop, the first that applies: 74
// the queue cannot be read or locked, or a message could not be moved or
// removed; 66 the id names no message the command may act on; 0 done.
int ExitStatusFor(const QueueEditSummary& summary);

// The exit status of settings mode: 0 when the window closed normally,
// kExitNotSaved when its values could not be saved, kExitNoDisplay when no
// display could be had or the display went away while the window was
// shown (its values saved).
int ExitStatusFor(SettingsWindowResult result);

}  // namespace tavrin

#endif  // TAVRIN_STARTUP_EXIT_STATUS_H_
