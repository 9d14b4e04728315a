#include "submit/mail_profile.h"

namespace tavrin {

std::string MailProfilePath() { return std::string(); }
MailProfile LoadMailProfile(const std::string&) { return MailProfile(); }
std::string DefaultOutboxFolder() { return std::string(); }

}  // namespace tavrin
