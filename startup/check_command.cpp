#include "startup/check_command.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/glossary.h"
#include "common/printable.h"
#include "common/report.h"
#include "startup/exit_status.h"
#include "submit/compose/message_clock.h"
#include "submit/mail_profile.h"
#include "submit/mail_session.h"
#include "submit/queue/outbox.h"
#include "submit/queue/queue_schedule.h"
#include "submit/smtp/url.h"
#include "submit/transport_factory.h"

namespace tavrin {
namespace {

// The texts a send reports its sign-on and sign-off failures with.
constexpr char kSignOnFailed[] = "ログオンに失敗しました: ";
constexpr char kSignOffFailed[] = "ログオフに失敗しました。: ";

void Say(const std::string& line) {
  std::fputs(InLocaleCharset(line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// As a send says it: the transport's text, then which profile to edit.
void SignOnFailed(const MailFailure& failure, const std::string& profile) {
  std::string text = failure.description.empty()
                         ? std::string("メールの送信方法を準備できません。")
                         : failure.description;
  ReportError(kSignOnFailed + glossary::WithProfile(text, profile),
              Outcome::kSignOnFailed);
}

const char* KindName(TransportKind kind) {
  switch (kind) {
    case TransportKind::kSendmail:
      return "sendmail";
    case TransportKind::kSmtp:
      return "smtp";
    case TransportKind::kOutbox:
      break;
  }
  return "outbox";
}

// What the profile's values came to: the sender and the address book.
void SayValues(const MailSystem& system) {
  const MailAddress& from = system.from;
  Say("差出人: " +
      (from.display_name.empty()
           ? from.addr_spec
           : Printable(from.display_name) + " <" + from.addr_spec + ">"));
  if (system.profile.addressbook.empty()) {
    Say("アドレス帳: なし");
  } else {
    Say("アドレス帳: " + Printable(system.profile.addressbook) + " (" +
        std::to_string(system.book.size()) + " 件)");
  }
}

// The profile's sendmail program or SMTP server: opened as a send opens it,
// described, and closed again without a message.
void CheckTransport(const MailProfile& profile, const std::string& path) {
  if (profile.transport == TransportKind::kSendmail) {
    Say("送信プログラム: " + Printable(profile.sendmail.program));
  } else {
    Say("SMTP サーバーに接続しています: " +
        Printable(UrlForDisplay(profile.smtp.url)));
  }
  std::unique_ptr<Transport> transport = MakeTransport(profile);
  MailFailure failure = transport->Open();
  if (failure.failed()) {
    SignOnFailed(failure, path);
    return;
  }
  for (const std::string& line : transport->Describe()) Say(line);
  Say(profile.transport == TransportKind::kSendmail
          ? "送信プログラムを実行できます。"
          : "ログオンに成功しました。");
  failure = transport->Close();
  if (failure.failed()) {
    ReportError(kSignOffFailed + failure.description, Outcome::kSignOffFailed);
  }
}

// The units enabled and whether a crontab line runs the flush, as --check
// reports them.
struct FlushSchedule {
  std::vector<std::string> units;
  bool cron = false;
  bool scheduled() const { return !units.empty() || cron; }
};

FlushSchedule FindFlushSchedule() {
  const ScheduleLook look = DefaultScheduleLook();
  FlushSchedule schedule;
  schedule.units = EnabledFlushUnits(look);
  // The units aside, what is left is a crontab line.
  ScheduleLook cron_only = look;
  cron_only.unit_folders.clear();
  schedule.cron = FindDeliverySchedule(cron_only) == DeliverySchedule::kCron;
  return schedule;
}

void SaySchedule(const FlushSchedule& schedule) {
  if (schedule.scheduled()) {
    std::string how;
    for (const std::string& unit : schedule.units) {
      how += (how.empty() ? "" : "、") + unit;
    }
    if (!how.empty()) how = "systemd のユーザーユニット " + how + " が有効";
    if (schedule.cron) {
      how += (how.empty() ? "" : "、") +
             std::string("crontab に tavrin --flush の行があります");
    } else {
      how += "です";
    }
    Say("配送の予定: " + how + "。");
    return;
  }
  Say("配送の予定: ありません。送信箱のメールは tavrin --flush を実行する"
      "まで送信されません。");
  Say("  自動で配送するには: systemctl --user enable --now "
      "tavrin-flush.path tavrin-flush.timer");
  Say("  systemd がなければ crontab -e で次の行を加えてください: "
      "*/5 * * * * tavrin --flush --due");
}

// The outbox, made where missing and checked writable as a send does, and
// whether anything delivers it.
void CheckOutbox(const MailProfile& profile, const std::string& path) {
  const std::string folder = OutboxFolder(profile);
  Say("送信箱: " + Printable(folder));
  MailFailure failure = MakeOutboxTransport(folder)->Open();
  if (failure.failed()) {
    SignOnFailed(failure, path);
    return;
  }
  Say("送信箱に書き込めます。");
  if (profile.transport == TransportKind::kOutbox) {
    Say("transport=outbox のため、メールは送信箱に保存されるだけです。配送"
        "するには [Mail] transport= に smtp か sendmail を書いてください。");
  }
  const FlushSchedule schedule = FindFlushSchedule();
  SaySchedule(schedule);
  // The path unit as installed watches the default outbox only.
  const bool watches_path =
      std::find(schedule.units.begin(), schedule.units.end(),
                "tavrin-flush.path") != schedule.units.end();
  if (watches_path && folder != DefaultOutboxFolder()) {
    Say("  tavrin-flush.path が既定の送信箱 " +
        Printable(DefaultOutboxFolder()) +
        " を見ているときは、systemctl --user edit tavrin-flush.path で "
        "PathChanged= を " +
        Printable(folder) + "/new にしてください。");
  }
}

}  // namespace

std::optional<int> RunCheckCommand(const std::vector<std::string>& words,
                                   const std::string& profile_path) {
  if (words.size() != 1 || words[0] != "--check") return std::nullopt;
  ResetOutcomes();
  Say("メールプロファイル: " + Printable(profile_path));
  // The profile's own values first, as a send's sign-on checks them.
  FailureRecord failures;
  MailSystem system(failures, profile_path, SystemMessageClock());
  const MailFailure set_up = SetUpBeforeTransport(system);
  if (set_up.failed()) {
    ReportError(kSignOnFailed + set_up.description, Outcome::kSignOnFailed);
    return ExitStatusFor(ReportedOutcomes());
  }
  const MailProfile& profile = system.profile;
  SayValues(system);
  Say(std::string("送信方法: ") + KindName(profile.transport));
  if (profile.transport != TransportKind::kOutbox) {
    CheckTransport(profile, profile_path);
  }
  if (profile.transport == TransportKind::kOutbox || profile.queue.enabled) {
    CheckOutbox(profile, profile_path);
  }
  const int status = ExitStatusFor(ReportedOutcomes());
  Say(status == kExitOk ? "確認を終えました。問題はありません (メールは"
                          "送信していません)。"
                        : "確認を終えました。問題があります (メールは"
                          "送信していません)。");
  return status;
}

}  // namespace tavrin
