#include "submit/send_mail_file.h"

#include <string>
#include <utility>

#include "common/report.h"
#include "common/text.h"
#include "mailfile/mail_file.h"

namespace tavrin {
namespace {

constexpr char kSignOnFailed[] = "ログオンに失敗しました: ";
constexpr char kUnknownAddress[] = "のアドレスが不明です。";
constexpr char kSendFailed[] = "送信中にエラーが発生しました: ";
constexpr char kSignOffFailed[] = "ログオフに失敗しました。: ";

// Fills the selected recipient. Failures here are never reported: the clear
// before the resolve drops them.
void SetRecipient(MessagesControl& messages, int32_t index,
                  const std::string& name) {
  messages.SetRecipIndex(index);
  messages.SetRecipDisplayName(name);
  messages.SetRecipType(kRecipTypeTo);
}

void ResolveAndReport(MessagesControl& messages, FailureRecord& failures) {
  failures.Clear();
  messages.ResolveName();
  if (failures.failed()) {
    ReportError(messages.RecipDisplayName() + kUnknownAddress,
                Outcome::kRecipientFailed, failures.failure().description);
  }
}

void SendAndReport(MessagesControl& messages, FailureRecord& failures) {
  failures.Clear();
  messages.Send();
  if (failures.failed()) {
    const MailFailure& failure = failures.failure();
    Outcome outcome = failure.kind == FailureKind::kTemporary
                          ? Outcome::kSendTemporary
                          : Outcome::kRecipientFailed;
    ReportError(kSendFailed + ErrorNumberText(failure.number), outcome,
                failure.description);
  }
}

}  // namespace

void ClearRecipients(MessagesControl& messages, FailureRecord& failures) {
  for (;;) {
    failures.Clear();
    int32_t count = messages.RecipCount();
    if (failures.failed() || count == 0) return;
    messages.DeleteRecipient();
    if (failures.failed()) return;
    // A delete that neither fails nor lowers the count would loop forever.
    if (messages.RecipCount() >= count) return;
  }
}

int16_t SendMailFile(const SendRequest& request, SessionControl& session,
                     MessagesControl& messages, FailureRecord& failures,
                     MailData& data) {
  if (ReadMailFile(request.MailFile, request.SignFile, data) < 0) return -1;

  failures.Clear();
  session.SignOn();
  if (failures.failed()) {
    ReportError(kSignOnFailed + failures.failure().description,
                Outcome::kSignOnFailed);
    return -1;
  }

  messages.SetSessionID(session.SessionID());
  messages.SetMsgIndex(kComposeBuffer);
  messages.SetMsgSubject(data.Subject);
  // The body is needed only as note text from here on, so it moves into the
  // compose buffer instead of being copied (it may be many megabytes).
  std::string note = std::move(data.BodyText);
  data.BodyText.clear();
  if (!request.SignFile.empty() && request.SignFlag != 0) note += data.SignText;
  messages.SetMsgNoteText(std::move(note));
  ClearRecipients(messages, failures);

  const std::size_t count = data.Recipients.size();
  if (request.SendEach == 0) {
    for (std::size_t i = 0; i < count; ++i) {
      SetRecipient(messages, static_cast<int32_t>(i), data.Recipients[i]);
      ResolveAndReport(messages, failures);
    }
    SendAndReport(messages, failures);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      SetRecipient(messages, 0, data.Recipients[i]);
      ResolveAndReport(messages, failures);
      if (i + 1 < count)
        messages.SetNextRecipDisplayName(data.Recipients[i + 1]);
      SendAndReport(messages, failures);
    }
  }

  failures.Clear();
  session.SignOff();
  if (failures.failed()) {
    ReportError(kSignOffFailed + failures.failure().description,
                Outcome::kSignOffFailed);
    return -1;
  }
  messages.SetSessionID(0);
  return 0;
}

}  // namespace tavrin
