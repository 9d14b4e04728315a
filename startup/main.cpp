// tavrin: sends a prepared mail file, or shows the settings window.
#include <libintl.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/report.h"
#include "settings/frm_main.h"
#include "settings/settings_file.h"
#include "startup/check_command.h"
#include "startup/command_line.h"
#include "startup/exit_status.h"
#include "startup/logon_asker.h"
#include "startup/mail_system_caption.h"
#include "startup/qt_loader.h"
#include "startup/queue_command.h"
#include "startup/settings_mode.h"
#include "startup/startup.h"
#include "startup/usage.h"
#include "submit/mail_profile.h"
#include "submit/mail_session.h"
#include "submit/transport/terminal_logon.h"

#ifndef TAVRIN_VERSION
#define TAVRIN_VERSION "1.01"
#endif

int main(int argc, char** argv) {
  // The program uses two parts of the user's locale: its character set
  // (how the mail file is read, LC_CTYPE) and the language of the system's
  // error texts (LC_MESSAGES). Dates and numbers are written in fixed
  // forms, so the other parts are not loaded; each is a file to open and
  // map at every start. The window library's Qt sets the whole locale for
  // itself when a window is shown.
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_MESSAGES, "");
  // The system's error texts (strerror) come in UTF-8, as every text the
  // program holds; standard error gets them in the locale's character set.
  bind_textdomain_codeset("libc", "UTF-8");
  std::vector<std::string> words(argv + 1, argv + argc);
  const bool japanese = tavrin::IsJapaneseMessageLocale(
      std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
  if (words.size() == 1 && words[0] == "--help") {
    std::fputs(tavrin::UsageText(japanese), stdout);
    return 0;
  }
  if (words.size() == 1 && words[0] == "--version") {
    std::puts("tavrin " TAVRIN_VERSION);
    return 0;
  }
  if (std::optional<std::string> wrong = tavrin::UsageError(words)) {
    tavrin::StderrReporter().Report(
        "コマンドラインが正しくありません: " + *wrong, std::string());
    std::fputs(tavrin::UsageText(japanese), stderr);
    return tavrin::kExitUsage;
  }

  {
    // --flush and --queue run in the background (systemd, cron): never a
    // box; a prompt only on a terminal of its own, when run by hand. So
    // does --check, which reports on the terminal.
    tavrin::TerminalLogonAsker terminal;
    tavrin::SetLogonAsker(&terminal);
    auto status = tavrin::RunQueueCommand(words, tavrin::MailProfilePath());
    if (!status) {
      status = tavrin::RunCheckCommand(words, tavrin::MailProfilePath());
    }
    tavrin::SetLogonAsker(nullptr);
    if (status) return *status;
  }

  tavrin::LibraryBoxReporter reporter;
  tavrin::SetReporter(&reporter);
  // A password the sign-on does not have is asked in the logon box, or on
  // the terminal.
  tavrin::DesktopLogonAsker asker;
  tavrin::SetLogonAsker(&asker);

  tavrin::frmMain form;
  tavrin::MailControls controls = tavrin::CreateMailControls(
      form.MailErr, tavrin::MailProfilePath(), tavrin::SystemMessageClock());
  form.MAPISess = std::move(controls.session);
  form.MAPIMess = std::move(controls.messages);

  const std::string settings_path = tavrin::SettingsFilePath();
  if (auto status = tavrin::StartUp(form, words, settings_path)) {
    return *status;
  }
  // Label2 names the mail system the profile sends through, or where the
  // profile is wrong; the whole error goes to standard error.
  const tavrin::LoadedMailProfile profile =
      tavrin::LoadMailProfile(tavrin::MailProfilePath());
  if (!profile.ok()) tavrin::ReportWarning(profile.error().description);
  form.Label2 = tavrin::MailSystemCaption(profile);
  return tavrin::RunSettingsMode(form, settings_path,
                                 tavrin::NotUnderstood(words));
}
