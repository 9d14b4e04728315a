// The mail system's own profile, mailprofile.ini beside the settings file:
// which transport delivers, the sender, the address book, the charset.
#ifndef TAVRIN_SUBMIT_MAIL_PROFILE_H_
#define TAVRIN_SUBMIT_MAIL_PROFILE_H_

#include <string>

#include "submit/queue/queue_options.h"
#include "submit/transport/transport.h"

namespace tavrin {

enum class TransportKind { kOutbox, kSendmail, kSmtp };

struct MailProfile {
  // [Mail]
  TransportKind transport = TransportKind::kOutbox;
  std::string transport_name = "outbox";  // transport= as written
  std::string from;               // as written; empty: login name @ host name
  std::string addressbook;        // vCard file, "~/" expanded; empty: none
  std::string charset = "utf-8";  // utf-8 | iso-2022-jp | auto
  // [Outbox]: "~/" expanded; LoadMailProfile puts the XDG default here when
  // the profile names none. Read it through OutboxFolder.
  std::string outbox_folder;
  SendmailOptions sendmail;  // [Sendmail]
  SmtpOptions smtp;          // [SMTP]
  QueueOptions queue;        // [Queue]
};

// $XDG_CONFIG_HOME/tavrin/mailprofile.ini, default
// ~/.config/tavrin/mailprofile.ini.
std::string MailProfilePath();

// Reads the profile at path; a missing file or key gives the defaults above.
// transport= names the kind in any letter case; an unknown one is an error
// as below.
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

// The profile's outbox Maildir, the queue's home: [Outbox] folder=, else
// DefaultOutboxFolder().
std::string OutboxFolder(const MailProfile& profile);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_MAIL_PROFILE_H_
