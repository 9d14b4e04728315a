#include "mailfile/mail_file.h"

namespace tavrin {

int16_t ReadMailFile(const std::string& mail_file, const std::string& sign_file,
                     MailData& data) {
  (void)mail_file;
  (void)sign_file;
  (void)data;
  return -1;
}

void AddRecipients(std::string list, MailData& data) {
  (void)list;
  (void)data;
}

std::string TakeToken(std::string& text, char separator) {
  (void)separator;
  std::string token;
  token.swap(text);
  return token;
}

}  // namespace tavrin
