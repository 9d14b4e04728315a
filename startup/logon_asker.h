// The program's LogonAsker: the window library's logon box when a display
// is named and the library loads, else the prompt on the terminal, else
// nobody (cron, systemd's units: the sign-on then fails with what to do).
#ifndef TAVRIN_STARTUP_LOGON_ASKER_H_
#define TAVRIN_STARTUP_LOGON_ASKER_H_

#include "submit/transport/logon_prompt.h"
#include "submit/transport/terminal_logon.h"

namespace tavrin {

class DesktopLogonAsker : public LogonAsker {
 public:
  bool CanAsk() override;
  LogonAnswer Ask(const LogonRequest& request, Secret* password,
                  bool* save) override;

 private:
  TerminalLogonAsker terminal_;
};

}  // namespace tavrin

#endif  // TAVRIN_STARTUP_LOGON_ASKER_H_
