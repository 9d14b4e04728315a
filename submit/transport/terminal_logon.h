// The logon prompt on the terminal (/dev/tty), for a run with no display:
// the server and user shown, the password read without echo, and whether
// to keep it in the keyring.
#ifndef TAVRIN_SUBMIT_TRANSPORT_TERMINAL_LOGON_H_
#define TAVRIN_SUBMIT_TRANSPORT_TERMINAL_LOGON_H_

#include "submit/transport/logon_prompt.h"
#include "submit/transport/secret.h"

namespace tavrin {

// The longest password the prompt takes.
inline constexpr std::size_t kMaxTypedPassword = 1024;

// Whether the process has a controlling terminal to ask on: cron and
// systemd's units have none, whatever their standard streams are.
bool TerminalAvailable();

// Asks on /dev/tty. Echo is off while the password is typed, and put back
// however the prompt ends (also when a signal ends the process: the
// terminal is restored and the signal then takes its course). An empty
// line or the end of input (Ctrl-D) cancels. The password goes straight
// into *password, never through a buffer of the C library.
LogonAnswer AskOnTerminal(const LogonRequest& request, Secret* password,
                          bool* save);

// Asks on the terminal when there is one.
class TerminalLogonAsker : public LogonAsker {
 public:
  bool CanAsk() override { return TerminalAvailable(); }
  LogonAnswer Ask(const LogonRequest& request, Secret* password,
                  bool* save) override {
    return AskOnTerminal(request, password, save);
  }
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_TRANSPORT_TERMINAL_LOGON_H_
