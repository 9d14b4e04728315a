// The caption of the settings window's Label2: which mail system the mail
// profile sends through.
#ifndef TAVRIN_STARTUP_MAIL_SYSTEM_CAPTION_H_
#define TAVRIN_STARTUP_MAIL_SYSTEM_CAPTION_H_

#include <string>

#include "submit/mail_profile.h"

namespace tavrin {

// "Tavrin for Outbox", "Tavrin for sendmail (msmtp)" (the program a
// sendmail path leads to, when it is not itself named sendmail), "Tavrin for
// SMTP mail.example.jp" (the server's host name). A transport the program
// does not know is named as the profile spells it.
std::string MailSystemCaption(const MailProfile& profile);

// The caption for a profile as loaded: as above when it can be used;
// otherwise where it is wrong, in few words ("mailprofile.ini 3 行目
// trasnport= が誤り").
std::string MailSystemCaption(const LoadedMailProfile& loaded);

// The host of an SMTP URL: "smtp://user@mail.example.jp:587/" gives
// "mail.example.jp", "smtps://[::1]:465" gives "[::1]"; empty when there is
// none.
std::string SmtpHost(const std::string& url);

}  // namespace tavrin

#endif  // TAVRIN_STARTUP_MAIL_SYSTEM_CAPTION_H_
