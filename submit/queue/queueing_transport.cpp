#include "submit/queue/queueing_transport.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/report.h"
#include "common/text.h"
#include "submit/queue/delivery_log.h"
#include "submit/queue/outbox.h"
#include "submit/queue/queue_schedule.h"
#include "submit/queue/queue_store.h"

namespace tavrin {
namespace {

bool OwedLater(const RecipientResult& r) {
  return r.status == RecipientStatus::kWaiting &&
         r.failure.kind == FailureKind::kTemporary;
}

DeliveryResult LogResultOf(RecipientStatus status) {
  switch (status) {
    case RecipientStatus::kDelivered:
      return DeliveryResult::kSent;
    case RecipientStatus::kRefused:
      return DeliveryResult::kRefused;
    case RecipientStatus::kWaiting:
      break;
  }
  return DeliveryResult::kDeferred;
}

}  // namespace

void LogSendResult(DeliveryLog& log, const std::string& message_id,
                   const std::string& queue_id, const SendResult& result) {
  for (const RecipientResult& r : result.recipients) {
    const std::string& reply =
        r.delivered() ? (r.reply.empty() ? std::string("accepted") : r.reply)
                      : r.failure.description;
    const std::time_t when =
        r.when > 0 ? static_cast<std::time_t>(r.when) : std::time(nullptr);
    log.Append(when, message_id, r.address, LogResultOf(r.status), reply,
               queue_id);
  }
}

namespace {

class QueueingTransport : public Transport {
 public:
  // inner is nullptr for transport=outbox: every message is stored.
  QueueingTransport(const std::string& outbox, std::unique_ptr<Transport> inner,
                    std::optional<ScheduleLook> look)
      : outbox_(outbox),
        inner_(std::move(inner)),
        look_(std::move(look)),
        store_(outbox) {}

  MailFailure Open() override;
  SendResult Send(const Envelope& envelope,
                  const std::string& message) override;
  SendResult SendText(const Envelope& envelope,
                      const MessageText& message) override;
  MailFailure Close() override;
  // What the transport underneath takes is what this one takes: an address
  // it cannot carry is refused at once rather than queued, and the look-ahead
  // of the next envelope reaches it.
  MailFailure CheckRecipient(const std::string& addr_spec) const override {
    return inner_ ? inner_->CheckRecipient(addr_spec) : MailFailure{};
  }
  bool TakesNextEnvelope() const override {
    return inner_open_ && inner_->TakesNextEnvelope();
  }
  void ExpectNext(const Envelope& next) override {
    if (inner_open_) inner_->ExpectNext(next);
  }
  // Messages go in flight underneath; each is queued, as Send would, when
  // its result comes (the text is kept until then).
  void SendQueued(const Envelope& envelope, const std::string& message,
                  SendDone done) override {
    if (!inner_open_ || message.size() > kQueuedMessageLimit) {
      return done(Send(envelope, message));
    }
    inner_->SendQueued(
        envelope, message, [this, envelope, message, done](SendResult result) {
          done(AfterSend(envelope, MessageString(message), std::move(result)));
        });
  }
  void SendQueuedText(const Envelope& envelope, const MessageText& message,
                      SendDone done) override {
    if (!inner_open_ || message.Size() > kQueuedMessageLimit) {
      return done(SendText(envelope, message));
    }
    inner_->SendQueuedText(
        envelope, message,
        [this, envelope, kept = message.ToString(), done](SendResult result) {
          done(AfterSend(envelope, MessageString(kept), std::move(result)));
        });
  }
  // Once the sends are over, what they left waiting is made durable.
  void Settle() override {
    if (inner_open_) inner_->Settle();
    Keep();
  }
  void SettleAndEnd() override {
    if (inner_open_) inner_->SettleAndEnd();
    Keep();
  }

 private:
  // What the transport underneath answered, with the recipients it failed
  // for now queued.
  SendResult AfterSend(const Envelope& envelope, const MessageText& message,
                       SendResult result);
  // transport=outbox: the message waits in the outbox for every recipient.
  SendResult StoreWaiting(const Envelope& envelope, const MessageText& message);
  QueuedMessage Queue(const Envelope& envelope, const MessageText& message,
                      const SendResult& result);
  void Notify() const;
  // Commits the messages stored so far; a failure is kept for Close.
  void Keep();

  std::string outbox_;  // the Maildir of the queue
  std::unique_ptr<Transport> inner_;
  std::optional<ScheduleLook> look_;  // where to look for a schedule
  // The messages stored by this run, made durable together at Close.
  OutboxBatch store_;
  bool inner_open_ = false;
  MailFailure offline_;  // why the transport could not be opened
  DeliveryLog log_;
  int stored_ = 0;    // messages stored by the run, durable or pending
  int lost_ = 0;      // of those, the ones that could not be made durable
  MailFailure kept_;  // why they could not
  std::string first_reason_;
};

MailFailure QueueingTransport::Open() {
  if (!inner_) return store_.Open();
  MailFailure failure = inner_->Open();
  if (!failure.failed()) {
    inner_open_ = true;
    return failure;
  }
  if (failure.kind != FailureKind::kTemporary) return failure;
  // The server is away for now: messages will wait in the outbox, if it can
  // take them; if not, the sign-on fails as it would without the queue.
  if (store_.Open().failed()) return failure;
  offline_ = std::move(failure);
  return MailFailure();
}

// The failure a send is reported with once its waiting recipients are in
// the queue: none when every other recipient got the message, else one
// naming those that were refused (or are waiting for something to be fixed
// first).
MailFailure UnservedFailure(const SendResult& result) {
  std::vector<const RecipientResult*> unserved;
  for (const RecipientResult& r : result.recipients) {
    if (!r.delivered() && !OwedLater(r)) unserved.push_back(&r);
  }
  if (unserved.empty()) return MailFailure();
  std::string text = "次の宛先には送信できませんでした:";
  for (const RecipientResult* r : unserved) {
    text += " " + r->address + " (" + r->failure.description + ")";
  }
  const MailFailure& first = unserved.front()->failure;
  const FailureKind kind = first.kind == FailureKind::kPermanent
                               ? FailureKind::kRecipient
                               : first.kind;
  return {first.number, text, kind};
}

SendResult QueueingTransport::Send(const Envelope& envelope,
                                   const std::string& message) {
  if (!inner_) return StoreWaiting(envelope, MessageString(message));
  SendResult result = inner_open_ ? inner_->Send(envelope, message)
                                  : WholeFailure(envelope, offline_);
  return AfterSend(envelope, MessageString(message), std::move(result));
}

SendResult QueueingTransport::AfterSend(const Envelope& envelope,
                                        const MessageText& message,
                                        SendResult result) {
  const bool owed = std::any_of(result.recipients.begin(),
                                result.recipients.end(), OwedLater);
  std::string queue_id;
  if (owed) {
    QueuedMessage queued = Queue(envelope, message, result);
    queue_id = queued.id;
    if (queued.failure.failed()) {
      // Nothing waits: the run ends as it would without the queue, and says
      // why the message could not wait either.
      result.failure.description +=
          " 送信箱にも保存できなかったため、あとで送信することもできません: " +
          queued.failure.description;
    }
  }
  LogSendResult(log_, MessageIdOfText(message), queue_id, result);
  if (owed && !queue_id.empty()) result.failure = UnservedFailure(result);
  return result;
}

SendResult QueueingTransport::SendText(const Envelope& envelope,
                                       const MessageText& message) {
  // Stored or sent as it comes, never made whole here.
  if (!inner_) return StoreWaiting(envelope, message);
  SendResult result = inner_open_ ? inner_->SendText(envelope, message)
                                  : WholeFailure(envelope, offline_);
  return AfterSend(envelope, message, std::move(result));
}

SendResult QueueingTransport::StoreWaiting(const Envelope& envelope,
                                           const MessageText& message) {
  // Its "stored" lines are written once it is durable.
  QueuedMessage stored =
      store_.Add(WaitingForAll(envelope), message, /*log_stored=*/true);
  if (stored.failure.failed()) {
    return WholeFailure(envelope, std::move(stored.failure));
  }
  ++stored_;
  return WholeFailure(envelope, MailFailure());
}

// Stores the message for exactly the recipients result leaves waiting for a
// temporary reason, with who got it and who refused it beside them.
QueuedMessage QueueingTransport::Queue(const Envelope& envelope,
                                       const MessageText& message,
                                       const SendResult& result) {
  const std::int64_t now = NowSeconds();
  QueueEnvelope queued;
  queued.from = envelope.from;
  queued.default_sender = envelope.default_sender;
  for (const RecipientResult& r : result.recipients) {
    if (OwedLater(r)) {
      if (queued.owed.empty()) queued.last_reply = r.failure.description;
      queued.owed.push_back(r.address);
    } else if (r.delivered()) {
      queued.delivered.push_back(r.address);
    } else if (r.status == RecipientStatus::kRefused) {
      queued.refused.push_back(r.address);
    }
  }
  queued.queued = now;
  queued.attempts = 1;
  queued.last_attempt = now;
  // A server that could not be reached is tried again by the next flush;
  // one that deferred the message, a minute later.
  const bool unreachable =
      result.failure.number == mail_control_error::kNetworkFailure &&
      std::none_of(result.recipients.begin(), result.recipients.end(),
                   [](const RecipientResult& r) {
                     return r.status != RecipientStatus::kWaiting;
                   });
  queued.next_attempt =
      now + (unreachable ? kUnreachableRetryDelay : RetryDelay(1));
  QueuedMessage stored = store_.Add(queued, message);
  if (!stored.failure.failed() && stored_++ == 0) {
    first_reason_ = queued.last_reply;
  }
  return stored;
}

// Once, after the sends: how many messages wait, why, and whether anything
// will send them by itself (else what to run). On standard error, and in an
// information box where a display is: a run from a desktop launcher has no
// terminal to read.
void QueueingTransport::Notify() const {
  if (stored_ == 0) return;
  const std::string count = std::to_string(stored_) + " 通のメール";
  const std::string& outbox = outbox_;
  if (!inner_) {
    ReportInformation(count + "を送信箱 " + outbox +
                      " に保存しました。まだ送信されていません。送信するには "
                      "mailprofile.ini の [Mail] transport= に smtp か "
                      "sendmail を書き、tavrin --flush を実行してください。");
    return;
  }
  std::string when;
  switch (FindDeliverySchedule(look_ ? *look_ : DefaultScheduleLook())) {
    case DeliverySchedule::kUnits:
      when =
          "systemd の tavrin-flush.timer が 1 分ごとに tavrin --flush "
          "で送信を試みます。";
      break;
    case DeliverySchedule::kCron:
      when = "cron の tavrin --flush があとで送信します。";
      break;
    case DeliverySchedule::kNone:
      when =
          "自動で送信する設定 (systemd の tavrin-flush.timer か cron) が"
          "ないため、このままでは送信されません。tavrin --flush を実行するか、"
          "systemctl --user enable --now tavrin-flush.path tavrin-flush.timer "
          "で自動の送信を有効にしてください。";
      break;
  }
  ReportInformation(count + "をすぐには送信できなかったため、送信箱 " + outbox +
                        " に保存しました。" + when,
                    first_reason_);
}

MailFailure QueueingTransport::Close() {
  MailFailure failure;
  if (inner_open_) failure = inner_->Close();
  inner_open_ = false;
  Keep();
  // Only what is durable in the outbox is told as waiting there.
  stored_ -= lost_;
  if (kept_.failed() && !failure.failed()) failure = std::move(kept_);
  kept_ = MailFailure();
  lost_ = 0;
  Notify();
  stored_ = 0;
  return failure;
}

void QueueingTransport::Keep() {
  const int pending = static_cast<int>(store_.pending());
  int stored = 0;
  MailFailure failure = store_.Commit(&stored);
  lost_ += pending - stored;
  if (failure.failed() && !kept_.failed()) kept_ = std::move(failure);
}

}  // namespace

std::unique_ptr<Transport> MakeQueueingTransport(
    const std::string& outbox, std::unique_ptr<Transport> inner,
    std::optional<ScheduleLook> look) {
  return std::make_unique<QueueingTransport>(outbox, std::move(inner),
                                             std::move(look));
}

}  // namespace tavrin
