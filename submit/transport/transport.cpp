// What every transport shares: the per-recipient result, and a message
// given in pieces made whole.
#include "submit/transport/transport.h"

#include <ctime>
#include <new>
#include <string>

namespace tavrin {

std::vector<RecipientResult> SendResult::NotDelivered() const {
  std::vector<RecipientResult> missing;
  for (const RecipientResult& r : recipients) {
    if (!r.delivered()) missing.push_back(r);
  }
  return missing;
}

RecipientStatus StatusFor(const MailFailure& failure) {
  switch (failure.kind) {
    case FailureKind::kPermanent:
    case FailureKind::kRecipient:
    case FailureKind::kSender:
      return RecipientStatus::kRefused;
    case FailureKind::kNone:
    case FailureKind::kGeneral:
    case FailureKind::kTemporary:
      break;
  }
  return RecipientStatus::kWaiting;
}

SendResult WholeFailure(const Envelope& envelope, MailFailure failure) {
  SendResult result;
  const std::int64_t now = NowSeconds();
  const RecipientStatus status = StatusFor(failure);
  result.recipients.reserve(envelope.recipients.size());
  for (const std::string& to : envelope.recipients) {
    result.recipients.push_back({to, status, failure, {}, now});
  }
  result.failure = std::move(failure);
  return result;
}

std::int64_t NowSeconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

SendResult Transport::SendText(const Envelope& envelope,
                               const MessageText& message) {
  std::string whole;
  try {
    whole = message.ToString();
  } catch (const std::bad_alloc&) {
    return WholeFailure(envelope,
                        {mail_control_error::kInsufficientMemory,
                         "メモリが足りないため、メッセージを作れませんでした。",
                         FailureKind::kTemporary});
  }
  return Send(envelope, whole);
}

}  // namespace tavrin
