/*
 * Recognises a queue command, loads the mail profile, runs the matching operation on the outbox
 * folder and turns its outcome into an exit status. The words are judged before the profile is
 * read, so other command lines return nullopt without touching it, and main goes on to the next
 * kind of command.
 */
#include "startup/queue_command.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "common/report.h"
#include "startup/exit_status.h"
#include "submit/mail_profile.h"
#include "submit/queue/queue_edit.h"
#include "submit/queue/queue_flush.h"
#include "submit/queue/queue_list.h"
#include "submit/transport_factory.h"

namespace tavrin {
namespace {

enum class QueueWord { kNone, kFlush, kList, kRetry, kDrop };

// Word counts must match exactly: "--flush --due" is a flush, while "--flush now" or "--retry"
// without an ID is kNone. The words[1] uses in RunQueueCommand rely on this.
QueueWord QueueWordOf(const std::vector<std::string>& words) {
  if (words.empty()) return QueueWord::kNone;
  const std::string& first = words[0];
  if (first == "--flush" &&
      (words.size() == 1 || (words.size() == 2 && words[1] == "--due"))) {
    return QueueWord::kFlush;
  }
  if (words.size() == 1 && first == "--queue") return QueueWord::kList;
  if (words.size() == 2 && first == "--retry") return QueueWord::kRetry;
  if (words.size() == 2 && first == "--drop") return QueueWord::kDrop;
  return QueueWord::kNone;
}

}  // namespace

std::optional<int> RunQueueCommand(const std::vector<std::string>& words,
                                   const std::string& profile_path) {
  const QueueWord word = QueueWordOf(words);
  if (word == QueueWord::kNone) return std::nullopt;

  const LoadedMailProfile loaded = LoadMailProfile(profile_path);
  if (!loaded.ok()) {
    // Nothing is read or sent with defaults the profile does not say.
    ReportNotice(loaded.error().description);
    return kExitSignOnFailed;
  }
  const MailProfile& profile = loaded.profile();
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  int status = kExitOk;
  switch (word) {
    case QueueWord::kFlush: {
      FlushOptions options;
      // QueueWordOf lets a second word through only when it is "--due", so the count is enough
      // here.
      options.due_only = words.size() == 2;
      // Standard error is tested, so redirecting standard output does not change the answer.
      options.terminal = ::isatty(STDERR_FILENO) == 1;
      options.now = now;
      options.profile_path = profile_path;
      // The lambda holds profile by reference; it refers into loaded, which lives until this
      // function returns.
      status = ExitStatusFor(FlushQueue(
          OutboxFolder(profile), profile.queue,
          [&profile] { return MakeFlushTransport(profile); }, options));
      break;
    }
    case QueueWord::kList:
      status =
          ExitStatusFor(ListQueueForUser(OutboxFolder(profile), now, stdout));
      break;
    case QueueWord::kRetry:
      status = ExitStatusFor(
          RetryFailedMessages(OutboxFolder(profile), words[1], now, stdout));
      break;
    case QueueWord::kDrop:
      status =
          ExitStatusFor(DropMessage(OutboxFolder(profile), words[1], stdout));
      break;
    // Already returned above; listed so that the switch names every QueueWord.
    case QueueWord::kNone:
      break;
  }
  std::fflush(stdout);
  return status;
}

}  // namespace tavrin
