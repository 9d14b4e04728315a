// Where the SMTP sign-on gets its secret, as desktop mail systems do: the
// profile's own command where it names one; else, for a user, the keyring
// (the Secret Service), and when nothing is stored there, the user, asked
// through the installed LogonAsker (a box on the desktop, a prompt on the
// terminal) and asked again when the server refuses the password. A run
// that can ask nobody (cron, a systemd unit) never waits for anyone.
#ifndef TAVRIN_SUBMIT_TRANSPORT_SMTP_LOGON_H_
#define TAVRIN_SUBMIT_TRANSPORT_SMTP_LOGON_H_

#include <string>

#include "common/mail_failure.h"
#include "submit/transport/keyring.h"
#include "submit/transport/secret.h"
#include "submit/transport/transport.h"

namespace tavrin {

// How many passwords the user is asked for in one sign-on.
inline constexpr int kMaxLogonAsks = 3;

class SmtpLogon {
 public:
  SmtpLogon(const SmtpOptions& options, int timeout_seconds)
      : options_(options), timeout_(timeout_seconds) {}

  // Puts the secret to sign on to host with into *secret: left empty when
  // the profile names no user (no AUTH). A failure says what is missing
  // and how to give it; it is temporary (kTemporary) only where the secret
  // is there but locked away for now (a locked keyring nobody could
  // unlock).
  MailFailure Obtain(const std::string& host, Secret* secret);

  // After the sign-on failed with *failure: true when there is another
  // secret to try, now in *secret (the server refused the password, 535,
  // and the user gave another; at most kMaxLogonAsks in all). Otherwise
  // false, with *failure saying why the sign-on failed: as it was, a
  // cancel, or, where the server wants AUTH (530) and the profile names
  // no user, what to write in it.
  bool Renew(MailFailure* failure, Secret* secret);

  // After the server accepted secret: keeps it in the keyring when the
  // user asked to. A keyring that cannot take it is told as a warning; the
  // send goes on.
  void Accepted(const Secret& secret);

 private:
  enum class Source { kNone, kCommand, kKeyring, kAsked };

  // Asks the user (reason: why again; empty the first time).
  MailFailure Ask(const std::string& reason, Secret* secret);
  KeyringOptions Keyring(bool may_prompt) const;
  std::string Missing() const;
  std::string NoKeyring(const std::string& detail) const;

  SmtpOptions options_;
  int timeout_;
  std::string host_;
  Source source_ = Source::kNone;
  int asked_ = 0;
  bool save_ = false;
  bool keyring_usable_ = false;  // a Secret Service answered
  std::string keyring_problem_;  // why not, when it did not
  KeyringItem item_;             // where the keyring's secret came from
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_TRANSPORT_SMTP_LOGON_H_
