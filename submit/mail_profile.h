// The mail system's own profile, mailprofile.ini beside the settings file:
// which transport delivers, the sender, the address book, the charset.
#ifndef TAVRIN_SUBMIT_MAIL_PROFILE_H_
#define TAVRIN_SUBMIT_MAIL_PROFILE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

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
  // [SMTP] connections=: the connections at once of tavrin --flush to a
  // server without CHUNKING (a run that sends directly keeps to one).
  int flush_connections = 6;
  QueueOptions queue;  // [Queue]
};

// $XDG_CONFIG_HOME/tavrin/mailprofile.ini, default
// ~/.config/tavrin/mailprofile.ini.
std::string MailProfilePath();

// Why a profile cannot be used, and where.
struct ProfileError {
  std::string path;         // the profile file
  std::size_t line = 0;     // counted from 1; 0 for the file as a whole
  std::string key;          // "transport=" as written, or empty
  std::string description;  // Japanese, naming the file, the line and the
                            // key where there are, and what to write
};

// A profile read from its file, or why it cannot be used: never the
// defaults in place of a file that says something else.
class [[nodiscard]] LoadedMailProfile {
 public:
  explicit LoadedMailProfile(MailProfile profile)
      : profile_(std::move(profile)) {}
  explicit LoadedMailProfile(ProfileError error) : error_(std::move(error)) {}

  bool ok() const { return profile_.has_value(); }
  // Only when ok().
  const MailProfile& profile() const { return *profile_; }
  // Only when not ok().
  const ProfileError& error() const { return error_; }

 private:
  std::optional<MailProfile> profile_;
  ProfileError error_;
};

// Reads the profile at path; a missing file, a missing key or an empty value
// gives the defaults above. Section and key names and the keyword values
// (transport=, charset=) match in any letter case; a value runs to the end
// of its line (comments are lines of their own). Values that start with
// "~/" are expanded to the home folder. The profile cannot be used, and the
// error says why, naming the file and where there is one the line and the
// key, when the file exists but cannot be read (a folder, a FIFO, a
// dangling link, unreadable, over 64 KiB, UTF-16), holds a line with a
// section or key the profile does not know or names one twice, or a value
// is not one its key takes: a transport or charset it does not know, a flag
// that is not 1/0, yes/no, true/false or on/off (any case), a duration
// that is not a number with a unit of its key (lifetime: 90m, 12h, 5d, 1w,
// a bare number counting days; timeout: seconds, or with s, m, h), a count
// that is not a whole number in its range.
[[nodiscard]] LoadedMailProfile LoadMailProfile(const std::string& path);

// The Maildir of the outbox transport when the profile names none:
// $XDG_DATA_HOME/tavrin/outbox, default ~/.local/share/tavrin/outbox.
std::string DefaultOutboxFolder();

// The profile's outbox Maildir, the queue's home: [Outbox] folder=, else
// DefaultOutboxFolder().
std::string OutboxFolder(const MailProfile& profile);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_MAIL_PROFILE_H_
