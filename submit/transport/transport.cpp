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
    // Both kRefused and kWaiting entries are copied, so a caller that wants to retry must still
    // look at each status.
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
    // kNone lands here too: a failure that did not fail still gives kWaiting, never kDelivered, so
    // callers test failed() first, as SendAll does.
    case FailureKind::kNone:
    case FailureKind::kGeneral:
    case FailureKind::kTemporary:
      break;
  }
  return RecipientStatus::kWaiting;
}

SendResult WholeFailure(const Envelope& envelope, MailFailure failure) {
  SendResult result;
  // Time and status are taken once, before the loop, so that all entries of one failed send agree.
  const std::int64_t now = NowSeconds();
  const RecipientStatus status = StatusFor(failure);
  result.recipients.reserve(envelope.recipients.size());
  for (const std::string& to : envelope.recipients) {
    result.recipients.push_back({to, status, failure, {}, now});
  }
  // Moved only after the loop, which copies failure into each entry.
  result.failure = std::move(failure);
  return result;
}

std::int64_t NowSeconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

std::string SenderRefusalLine(std::string_view text) {
  static constexpr std::string_view kMarkers[] = {
      "sender", "envelope from", "from address", "5.1.7", "5.1.8"};
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    std::string lower(line);
    for (char& c : lower) {
      // Only ASCII letters are folded, so UTF-8 bytes stay intact; kMarkers must be lower case to
      // match.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view marker : kMarkers) {
      // A match anywhere in the line counts: "553 5.1.8 Bad address\r" matches "5.1.8" and comes
      // back in its original case without the "\r".
      if (lower.find(marker) != std::string::npos) {
        std::string found(line);
        while (!found.empty() &&
               (found.back() == '\r' || found.back() == ' ')) {
          found.pop_back();
        }
        return found;
      }
    }
    // With "a\nb", pos goes 0, 2, 4 and the loop ends past size 3, with or without a final
    // newline.
    pos = end + 1;
  }
  return std::string();
}

MailFailure SenderRefused(const std::string& from, const std::string& said,
                          long number) {
  return {number,
          "差出人 " + from + " が受け付けられませんでした (" + said +
              ")。mailprofile.ini の [Mail] from= に、送信先が受け付ける"
              "差出人のアドレスを書いてください。",
          FailureKind::kSender};
}

SendResult Transport::SendText(const Envelope& envelope,
                               const MessageText& message) {
  std::string whole;
  try {
    // Only the joining is guarded here; a bad_alloc thrown inside Send is left to Send or the
    // caller.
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
