#include "submit/send_mail_file.h"

#include <string>
#include <utility>
#include <vector>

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

void ReportSendFailure(const FailureRecord& failures) {
  if (failures.failed()) {
    const MailFailure& failure = failures.failure();
    Outcome outcome = failure.kind == FailureKind::kTemporary
                          ? Outcome::kSendTemporary
                          : Outcome::kRecipientFailed;
    ReportError(kSendFailed + ErrorNumberText(failure.number), outcome,
                failure.description);
  }
}

// The failures of messages sent earlier whose results came since.
void ReportLate(MessagesControl& messages, FailureRecord& failures) {
  for (;;) {
    failures.Clear();
    if (!messages.TakeLateFailure()) return;
    ReportSendFailure(failures);
  }
}

void SendAndReport(MessagesControl& messages, FailureRecord& failures) {
  failures.Clear();
  messages.Send();
  ReportSendFailure(failures);
  ReportLate(messages, failures);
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
  LineText note = std::move(data.BodyText);
  data.BodyText = LineText();
  if (!request.SignFile.empty() && request.SignFlag != 0) {
    note.Append(data.SignText);
  }
  messages.SetMsgNoteText(std::move(note));
  ClearRecipients(messages, failures);

  // An empty piece of a "TO:" list ("a@example.jp; ", "a;;b") names nobody:
  // it is skipped, not resolved and reported as unknown.
  if (request.SendEach == 0) {
    int32_t index = 0;
    for (const std::string& name : data.Recipients) {
      if (name.empty()) continue;
      SetRecipient(messages, index++, name);
      ResolveAndReport(messages, failures);
    }
    SendAndReport(messages, failures);
  } else {
    const std::vector<std::string>& names = data.Recipients;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i].empty()) continue;
      SetRecipient(messages, 0, names[i]);
      ResolveAndReport(messages, failures);
      // The name sent next, so that a transport can have its envelope go
      // out with the end of this message.
      for (std::size_t next = i + 1; next < names.size(); ++next) {
        if (names[next].empty()) continue;
        messages.SetNextRecipDisplayName(names[next]);
        break;
      }
      SendAndReport(messages, failures);
    }
  }

  failures.Clear();
  messages.Settle();
  ReportSendFailure(failures);
  ReportLate(messages, failures);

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
