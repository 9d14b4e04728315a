#include "startup/startup.h"

#include "common/mail_data.h"
#include "common/report.h"
#include "common/send_request.h"
#include "settings/settings_file.h"
#include "startup/command_line.h"
#include "startup/exit_status.h"
#include "submit/send_mail_file.h"

namespace tavrin {

std::optional<int> StartUp(frmMain& form, const std::vector<std::string>& words,
                           const std::string& settings_path) {
  ResetOutcomes();
  StoredSettings stored = LoadSettings(settings_path);
  form.txtSign = stored.signature;
  form.chkSign = stored.signflag;
  form.chkEach = stored.sendtype;

  // The command line overrides the stored values for this run only, in a
  // request of its own, so a rejected command line leaves form untouched.
  SendRequest request;
  request.SignFile = form.txtSign;
  request.SignFlag = form.chkSign;
  request.SendEach = form.chkEach;
  if (ParseArguments(words, request) <= 0) return std::nullopt;

  // Send mode ends the run whatever SendMailFile returns; what it reported
  // decides the exit status. The settings file is not written.
  SendMailFile(request, *form.MAPISess, *form.MAPIMess, form.MailErr,
               TheMailData());
  return ExitStatusFor(ReportedOutcomes());
}

}  // namespace tavrin
