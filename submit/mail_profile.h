// The mail system's own profile, mailprofile.ini beside the settings file:
// which transport delivers, the sender, the address book, the charset.
#ifndef TAVRIN_SUBMIT_MAIL_PROFILE_H_
#define TAVRIN_SUBMIT_MAIL_PROFILE_H_

#include <string>

namespace tavrin {

struct MailProfile {
  // [Mail]
  std::string transport = "outbox";  // outbox | sendmail | smtp
  std::string from;               // as written; empty: login name @ host name
  std::string addressbook;        // vCard file, "~/" expanded; empty: none
  std::string charset = "utf-8";  // utf-8 | iso-2022-jp | auto
  // [Outbox]
  std::string outbox_folder;  // "~/" expanded; empty: the XDG default
  // [Sendmail]
  std::string sendmail_program = "/usr/sbin/sendmail";
  int sendmail_timeout = 60;  // seconds
  // [SMTP]
  std::string smtp_url;  // smtp://host:587 (STARTTLS) or smtps://host:465
  std::string smtp_user;
  std::string smtp_password_command;
  std::string smtp_oauth2_token_command;
  std::string smtp_ca_file;           // "~/" expanded
  bool smtp_allow_plaintext = false;  // only to a loopback address
  int smtp_timeout = 60;              // seconds per reply
  int smtp_max_recipients = 100;      // per transaction
  // [Queue]
  // A send through sendmail or SMTP that fails for now (no connection, a
  // 4xx reply) leaves the message in the outbox for tavrin --flush instead
  // of failing the run.
  bool queue_enabled = true;
  long queue_lifetime = 5L * 24 * 3600;  // seconds a message may wait
};

// $XDG_CONFIG_HOME/tavrin/mailprofile.ini, default
// ~/.config/tavrin/mailprofile.ini.
std::string MailProfilePath();

// Reads the profile at path; a missing file or key gives the defaults above.
// Values that start with "~/" are expanded to the home folder. A file that
// exists but cannot be used (a folder, a FIFO, a dangling link, unreadable,
// over 64 KiB, UTF-16, or a line with a section or key the profile does not
// know) gives the defaults too, and sets *error to a Japanese description
// naming the file, and the line and the name where there is one; *error is
// left empty otherwise. Callers must not send with the defaults then.
MailProfile LoadMailProfile(const std::string& path,
                            std::string* error = nullptr);

// The Maildir of the outbox transport when the profile names none:
// $XDG_DATA_HOME/tavrin/outbox, default ~/.local/share/tavrin/outbox.
std::string DefaultOutboxFolder();

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_MAIL_PROFILE_H_
