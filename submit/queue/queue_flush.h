// tavrin --flush: delivers what waits in the outbox queue through the
// transport it is given (the profile's smtp or sendmail), oldest first,
// each message to the recipients it still owes.
#ifndef TAVRIN_SUBMIT_QUEUE_QUEUE_FLUSH_H_
#define TAVRIN_SUBMIT_QUEUE_QUEUE_FLUSH_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "submit/queue/queue_options.h"
#include "submit/transport/transport.h"

namespace tavrin {

struct FlushOptions {
  // Only messages whose next attempt is due (the retry timer's run); a
  // flush from the command line tries every message at once.
  bool due_only = false;
  // Standard error is a terminal, so a person reads it: one progress line
  // per message, and messages moved to failed by earlier flushes (which
  // ran unattended, from systemd or cron) are reported once more.
  bool terminal = false;
  std::int64_t now = 0;  // seconds since 1970
  // Named after a failure to sign on, so the user knows where to look.
  std::string profile_path;
};

// What a flush delivers through: the transport, or nullptr with a Japanese
// text saying why there is none to deliver with (transport=outbox).
struct FlushTransport {
  std::unique_ptr<Transport> transport;
  std::string problem;
};
using FlushTransportFactory = std::function<FlushTransport()>;

struct FlushSummary {
  int delivered = 0;  // messages that went to every recipient they owed
  int waiting = 0;    // messages tried (or due) that still wait afterwards
  int not_due = 0;    // messages left alone, their retry not due (--due)
  int failed = 0;     // refused for good, expired or unreadable
  // The queue could not be checked, locked or read, or a result could not
  // be recorded (then nothing more was sent).
  bool queue_unreadable = false;
  bool sign_on_failed = false;  // the transport cannot be used
};

// Runs one flush, holding the queue's lock for all of it (a second flush
// waits until this one ends, then finds what is left). Messages are handed
// to the transport with SendQueued, which may keep several on their way
// (in flight on one connection, or over several connections); every
// message's result is recorded, on this thread, as soon as the transport
// hands it back, and every one is recorded before the flush ends or looks
// at the folder again: delivered messages move to the sent Maildir,
// refused or expired ones to failed, and every attempt is appended to the
// delivery log. A flush killed midway loses nothing; only the messages on
// their way may be sent again. Problems are written to standard error.
// The summary decides the exit status: queue_unreadable, sign_on_failed,
// failed, waiting (messages that were due; one whose retry has not come is
// no news, so a --due flush with nothing due ends 0).
// The queue is the one whose outbox Maildir is outbox; make is called at
// most once, when the first message is due.
FlushSummary FlushQueue(const std::string& outbox, const QueueOptions& queue,
                        const FlushTransportFactory& make,
                        const FlushOptions& options);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_QUEUE_FLUSH_H_
