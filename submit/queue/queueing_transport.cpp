#include "submit/queue/queueing_transport.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "common/report.h"
#include "common/text.h"
#include "submit/queue/delivery_log.h"
#include "submit/queue/outbox.h"
#include "submit/queue/queue_store.h"

namespace tavrin {
namespace {

bool IsTemporary(const MailFailure& failure) {
  return failure.kind == FailureKind::kTemporary;
}

bool IsPermanent(const MailFailure& failure) {
  return failure.kind == FailureKind::kPermanent ||
         failure.kind == FailureKind::kRecipient;
}

}  // namespace

void LogSendOutcome(DeliveryLog& log, const std::string& id,
                    const SendOutcome& outcome) {
  const std::time_t now = std::time(nullptr);
  for (const std::string& to : outcome.delivered) {
    log.Append(now, id, to, DeliveryResult::kSent,
               outcome.reply.empty() ? "accepted" : outcome.reply);
  }
  for (const RecipientRefusal& r : outcome.deferred) {
    log.Append(now, id, r.address, DeliveryResult::kDeferred,
               r.failure.description);
  }
  for (const RecipientRefusal& r : outcome.refused) {
    log.Append(now, id, r.address, DeliveryResult::kRefused,
               r.failure.description);
  }
}

namespace {

class QueueingTransport : public Transport {
 public:
  // inner is nullptr for transport=outbox: every message is stored.
  QueueingTransport(const std::string& outbox, std::unique_ptr<Transport> inner)
      : outbox_(outbox), inner_(std::move(inner)) {}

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
    inner_->SendQueued(envelope, message,
                       [this, envelope, message, done](SendResult result) {
                         done(AfterSend(envelope, message, std::move(result)));
                       });
  }
  void Settle() override {
    if (inner_open_) inner_->Settle();
  }

 private:
  // What the transport underneath answered, with the recipients it failed
  // for now queued.
  SendResult AfterSend(const Envelope& envelope, const std::string& message,
                       SendResult result);
  // transport=outbox: the message waits in the outbox for every recipient.
  SendResult StoreWaiting(const Envelope& envelope, const MessageText& message);
  SendResult Queue(const Envelope& envelope, const std::string& message,
                   const SendOutcome& outcome, const SendResult& original);
  void Notify() const;

  std::string outbox_;  // the Maildir of the queue
  std::unique_ptr<Transport> inner_;
  bool inner_open_ = false;
  MailFailure offline_;  // why the transport could not be opened
  DeliveryLog log_;
  int stored_ = 0;
  std::string first_reason_;
};

MailFailure QueueingTransport::Open() {
  if (!inner_) return MakeOutboxTransport(outbox_)->Open();
  MailFailure failure = inner_->Open();
  if (!failure.failed()) {
    inner_open_ = true;
    return failure;
  }
  if (!IsTemporary(failure)) return failure;
  // The server is away for now: messages will wait in the outbox, if it can
  // take them; if not, the sign-on fails as it would without the queue.
  if (MakeOutboxTransport(outbox_)->Open().failed()) return failure;
  offline_ = std::move(failure);
  return MailFailure();
}

SendResult QueueingTransport::Send(const Envelope& envelope,
                                   const std::string& message) {
  if (!inner_) return StoreWaiting(envelope, MessageString(message));
  SendResult result;
  if (inner_open_) {
    result = inner_->Send(envelope, message);
  } else {
    result.failure = offline_;
  }
  return AfterSend(envelope, message, std::move(result));
}

SendResult QueueingTransport::AfterSend(const Envelope& envelope,
                                        const std::string& message,
                                        SendResult result) {
  SendOutcome outcome = SortOutSendResult(envelope, result);
  LogSendOutcome(log_, MessageIdOf(message), outcome);
  bool temporary = !outcome.deferred.empty() &&
                   std::all_of(outcome.deferred.begin(), outcome.deferred.end(),
                               [](const RecipientRefusal& r) {
                                 return IsTemporary(r.failure);
                               });
  if (!temporary) return result;
  return Queue(envelope, message, outcome, result);
}

SendResult QueueingTransport::SendText(const Envelope& envelope,
                                       const MessageText& message) {
  // Stored as it comes, never made whole; a transport underneath takes it
  // whole.
  if (!inner_) return StoreWaiting(envelope, message);
  return Transport::SendText(envelope, message);
}

SendResult QueueingTransport::StoreWaiting(const Envelope& envelope,
                                           const MessageText& message) {
  SendResult stored;
  QueueEnvelope queued;
  queued.from = envelope.from;
  queued.owed = envelope.recipients;
  queued.queued = static_cast<std::int64_t>(std::time(nullptr));
  stored.failure = QueueInOutbox(outbox_, queued, message);
  if (!stored.failure.failed()) ++stored_;
  return stored;
}

SendResult QueueingTransport::Queue(const Envelope& envelope,
                                    const std::string& message,
                                    const SendOutcome& outcome,
                                    const SendResult& original) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  QueueEnvelope queued;
  queued.from = envelope.from;
  for (const RecipientRefusal& r : outcome.deferred) {
    queued.owed.push_back(r.address);
  }
  queued.delivered = outcome.delivered;
  for (const RecipientRefusal& r : outcome.refused) {
    queued.refused.push_back(r.address);
  }
  queued.queued = now;
  queued.attempts = 1;
  queued.last_attempt = now;
  queued.next_attempt = now + RetryDelay(1);
  queued.last_reply = outcome.deferred.front().failure.description;
  // When the outbox cannot take it, the failure stands as the transport
  // gave it, and the run ends as it would without the queue.
  if (QueueInOutbox(outbox_, queued, MessageString(message)).failed()) {
    return original;
  }
  if (stored_++ == 0) first_reason_ = queued.last_reply;

  SendResult result;
  if (outcome.refused.empty()) return result;
  result.refused = outcome.refused;
  std::string text = "次の宛先には送信できませんでした:";
  for (const RecipientRefusal& r : outcome.refused) {
    text += " " + r.address + " (" + r.failure.description + ")";
  }
  result.failure = {outcome.refused.front().failure.number, text,
                    FailureKind::kRecipient};
  return result;
}

void QueueingTransport::Notify() const {
  if (stored_ == 0) return;
  const std::string count = std::to_string(stored_) + " 通のメール";
  const std::string& outbox = outbox_;
  if (!inner_) {
    ReportNotice(count + "を送信箱 " + outbox +
                 " に保存しました。まだ送信されていません。送信するには "
                 "mailprofile.ini の [Mail] transport= に smtp か sendmail "
                 "を書き、tavrin --flush を実行してください。");
    return;
  }
  ReportNotice(count + "を今は送信できなかったため、送信箱 " + outbox +
                   " に保存しました。tavrin --flush (systemd の "
                   "tavrin-flush.timer か cron) があとで送信します。",
               first_reason_);
}

MailFailure QueueingTransport::Close() {
  MailFailure failure;
  if (inner_open_) failure = inner_->Close();
  inner_open_ = false;
  Notify();
  stored_ = 0;
  return failure;
}

}  // namespace

SendOutcome SortOutSendResult(const Envelope& envelope,
                              const SendResult& result) {
  SendOutcome outcome;
  outcome.reply = result.reply;
  const MailFailure& failure = result.failure;
  auto listed = [&](const std::string& to) {
    return std::find_if(result.refused.begin(), result.refused.end(),
                        [&](const RecipientRefusal& r) {
                          return r.address == to;
                        }) != result.refused.end();
  };
  bool nobody = failure.failed() && result.refused.empty();
  if (failure.failed() && IsTemporary(failure) && !result.refused.empty()) {
    nobody = std::none_of(
        result.refused.begin(), result.refused.end(),
        [](const RecipientRefusal& r) { return IsTemporary(r.failure); });
  }
  for (const RecipientRefusal& r : result.refused) {
    if (IsPermanent(r.failure)) {
      outcome.refused.push_back(r);
    } else {
      outcome.deferred.push_back(r);
    }
  }
  for (const std::string& to : envelope.recipients) {
    if (listed(to)) continue;
    if (!nobody) {
      outcome.delivered.push_back(to);
    } else if (IsPermanent(failure)) {
      outcome.refused.push_back({to, failure});
    } else {
      outcome.deferred.push_back({to, failure});
    }
  }
  return outcome;
}

std::unique_ptr<Transport> MakeQueueingTransport(
    const std::string& outbox, std::unique_ptr<Transport> inner) {
  return std::make_unique<QueueingTransport>(outbox, std::move(inner));
}

}  // namespace tavrin
