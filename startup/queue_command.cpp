#include "startup/queue_command.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "common/report.h"
#include "startup/exit_status.h"
#include "submit/mail_profile.h"
#include "submit/queue/queue_flush.h"
#include "submit/queue/queue_list.h"
#include "submit/transport_factory.h"

namespace tavrin {

std::optional<int> RunQueueCommand(const std::vector<std::string>& words,
                                   const std::string& profile_path) {
  const bool flush =
      !words.empty() && words[0] == "--flush" &&
      (words.size() == 1 || (words.size() == 2 && words[1] == "--due"));
  const bool list = words.size() == 1 && words[0] == "--queue";
  if (!flush && !list) return std::nullopt;

  ResetOutcomes();
  const LoadedMailProfile loaded = LoadMailProfile(profile_path);
  if (!loaded.ok()) {
    // Nothing is read or sent with defaults the profile does not say.
    ReportNotice(loaded.error().description);
    RecordOutcome(Outcome::kSignOnFailed);
    return ExitStatusFor(ReportedOutcomes());
  }
  const MailProfile& profile = loaded.profile();
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (flush) {
    FlushOptions options;
    options.due_only = words.size() == 2;
    options.terminal = ::isatty(STDERR_FILENO) == 1;
    options.now = now;
    options.profile_path = profile_path;
    FlushQueue(
        OutboxFolder(profile), profile.queue,
        [&profile] { return MakeFlushTransport(profile); }, options);
  } else {
    ListQueueForUser(OutboxFolder(profile), now, stdout);
    std::fflush(stdout);
  }
  return ExitStatusFor(ReportedOutcomes());
}

}  // namespace tavrin
