// [Queue] of the mail profile: whether the queue takes what cannot be
// delivered now, how long a message may wait, and how many delivered
// messages stay in the sent folder.
#ifndef TAVRIN_SUBMIT_QUEUE_QUEUE_OPTIONS_H_
#define TAVRIN_SUBMIT_QUEUE_QUEUE_OPTIONS_H_

namespace tavrin {

struct QueueOptions {
  // A send through sendmail or SMTP that fails for now (no connection, a
  // 4xx reply) leaves the message in the outbox for tavrin --flush instead
  // of failing the run.
  bool enabled = true;
  long lifetime = 5L * 24 * 3600;  // seconds a message may wait
  // Delivered messages kept in the sent Maildir; each flush removes the
  // oldest beyond this many, so an idle flush costs the same however much
  // was ever sent.
  int keep_sent = 1000;
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_QUEUE_OPTIONS_H_
