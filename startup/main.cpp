// tavrin: sends a prepared mail file, or shows the settings window.
#include <clocale>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/report.h"
#include "settings/frm_main.h"
#include "settings/settings_file.h"
#include "startup/command_line.h"
#include "startup/exit_status.h"
#include "startup/mail_system_caption.h"
#include "startup/qt_loader.h"
#include "startup/queue_command.h"
#include "startup/settings_mode.h"
#include "startup/startup.h"
#include "submit/mail_profile.h"
#include "submit/mail_session.h"

#ifndef TAVRIN_VERSION
#define TAVRIN_VERSION "1.01"
#endif

namespace {

constexpr char kUsage[] =
    "Usage: tavrin MAILFILE [/s[=SIGNFILE]] [/e | /a]\n"
    "       tavrin --flush [--due]\n"
    "       tavrin --queue\n"
    "       tavrin             (settings window)\n"
    "\n"
    "Sends MAILFILE (\"TO:\" and \"SUB:\" header lines, then the body) "
    "through\n"
    "the mail system that ~/.config/tavrin/mailprofile.ini describes.\n"
    "\n"
    "  /s=SIGNFILE  append SIGNFILE as the signature\n"
    "  /s           no signature for this run\n"
    "  /e           one message to each recipient\n"
    "  /a           one message to all recipients\n"
    "Options may also start with \"-\" (-e, -s=sig.txt).\n"
    "\n"
    "  --flush      deliver every message waiting in the outbox queue now\n"
    "               (with --due: only those whose retry time has come)\n"
    "  --queue      list the waiting messages and those that failed\n"
    "\n"
    "Exit status: 0 sent, 66 mail file cannot be opened, 65 field error,\n"
    "69 sign-on failed, 75 temporary send failure, 67 a recipient did not\n"
    "get the message, 74 signature file or sign-off failed (settings window:\n"
    "the settings could not be saved), 78 no display or no window library\n"
    "for the settings window, 64 --flush, --queue, --help or --version\n"
    "used wrongly.\n"
    "--flush and --queue: 0 nothing (left) waiting, 75 some still waiting,\n"
    "67 some refused for good or failed, 69 the transport cannot be used,\n"
    "74 the queue cannot be read or written.\n";

}  // namespace

int main(int argc, char** argv) {
  // The program uses two parts of the user's locale: its character set
  // (how the mail file is read, LC_CTYPE) and the language of the system's
  // error texts (LC_MESSAGES). Dates and numbers are written in fixed
  // forms, so the other parts are not loaded; each is a file to open and
  // map at every start. The window library's Qt sets the whole locale for
  // itself when a window is shown.
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_MESSAGES, "");
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() == 1 && words[0] == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (words.size() == 1 && words[0] == "--version") {
    std::puts("tavrin " TAVRIN_VERSION);
    return 0;
  }

  if (std::optional<std::string> wrong = tavrin::UsageError(words)) {
    tavrin::StderrReporter().Report(
        "コマンドラインが正しくありません: " + *wrong, std::string());
    std::fputs(kUsage, stderr);
    return tavrin::kExitUsage;
  }
  if (auto status = tavrin::RunQueueCommand(words, tavrin::MailProfilePath())) {
    return *status;
  }

  tavrin::LibraryBoxReporter reporter;
  tavrin::SetReporter(&reporter);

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
