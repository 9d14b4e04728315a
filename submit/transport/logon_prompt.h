// How the SMTP sign-on asks the user for a password it has not got: the
// asker the program installs (the logon box on a desktop, a prompt on the
// terminal), or none, which never asks (the default, and what tests and
// background runs have).
#ifndef TAVRIN_SUBMIT_TRANSPORT_LOGON_PROMPT_H_
#define TAVRIN_SUBMIT_TRANSPORT_LOGON_PROMPT_H_

#include <string>

#include "submit/transport/secret.h"

namespace tavrin {

struct LogonRequest {
  std::string server;  // the host name of the profile's url
  std::string user;
  // Why the user is asked again: the server's refusal of the last password
  // (its reply quoted). Empty the first time.
  std::string reason;
  // Whether a keyring is there to keep the password in, so "パスワードを
  // 保存する" can be offered.
  bool can_save = false;
};

enum class LogonAnswer {
  kEntered,    // the password is in *password
  kCancelled,  // the user declined to give one
  kCannotAsk,  // nobody could be asked after all (the display went away)
};

class LogonAsker {
 public:
  virtual ~LogonAsker() = default;
  // Whether a person can be asked now: a display or a terminal is there.
  // It also decides whether the keyring may show its own unlock prompt.
  virtual bool CanAsk() = 0;
  // Asks for request.user's password on request.server. On kEntered the
  // password is in *password and *save says whether the user wants it kept
  // in the keyring (never true unless request.can_save).
  virtual LogonAnswer Ask(const LogonRequest& request, Secret* password,
                          bool* save) = 0;
};

// Installs the asker the SMTP sign-on uses and returns the previous one;
// nullptr installs none. The caller keeps ownership.
LogonAsker* SetLogonAsker(LogonAsker* asker);
LogonAsker* CurrentLogonAsker();

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_TRANSPORT_LOGON_PROMPT_H_
