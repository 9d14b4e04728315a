#include "submit/mail_profile.h"

#include <string_view>

#include "common/ini_file.h"
#include "common/user_dirs.h"

namespace tavrin {
namespace {

// transport= and charset= are single words, so a comment written after them
// on the same line (" ; outbox | sendmail | smtp") is dropped rather than
// taken for part of the word. An empty value means the default.
std::string Keyword(std::string value, const std::string& default_value) {
  std::size_t comment = value.find(';');
  if (comment != std::string::npos) value.erase(comment);
  std::size_t end = value.find_last_not_of(" \t");
  value.erase(end == std::string::npos ? 0 : end + 1);
  return value.empty() ? default_value : value;
}

// A timeout or a limit below 1 would mean "wait forever" or "never send";
// such a value falls back to the default.
int Positive(int value, int default_value) {
  return value >= 1 ? value : default_value;
}

// "5d", "12h", "90m", "3600s"; a bare number counts days. Anything else,
// and anything below one second, gives the default.
long Lifetime(const std::string& written, long default_value) {
  const std::string text = Keyword(written, "");
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || digits > 9) return default_value;
  long value = std::stol(text.substr(0, digits));
  std::string unit = text.substr(digits);
  long scale = 0;
  if (unit.empty() || unit == "d") scale = 24 * 3600;
  if (unit == "h") scale = 3600;
  if (unit == "m") scale = 60;
  if (unit == "s") scale = 1;
  if (scale == 0 || value < 1) return default_value;
  return value * scale;
}

}  // namespace

std::string MailProfilePath() {
  return ConfigHome() + "/tavrin/mailprofile.ini";
}

std::string DefaultOutboxFolder() { return DataHome() + "/tavrin/outbox"; }

MailProfile LoadMailProfile(const std::string& path) {
  const ProfileFile file = ProfileFile::Load(path);
  MailProfile p;
  p.transport =
      Keyword(file.GetString("Mail", "transport", p.transport), p.transport);
  p.from = file.GetString("Mail", "from", "");
  p.addressbook = ExpandHome(file.GetString("Mail", "addressbook", ""));
  p.charset = Keyword(file.GetString("Mail", "charset", p.charset), p.charset);

  p.outbox_folder = ExpandHome(file.GetString("Outbox", "folder", ""));

  p.sendmail_program =
      ExpandHome(file.GetString("Sendmail", "program", p.sendmail_program));
  p.sendmail_timeout =
      Positive(file.GetInt("Sendmail", "timeout", p.sendmail_timeout), 60);

  p.smtp_url = file.GetString("SMTP", "url", "");
  p.smtp_user = file.GetString("SMTP", "user", "");
  p.smtp_password_command =
      ExpandHome(file.GetString("SMTP", "password_command", ""));
  p.smtp_oauth2_token_command =
      ExpandHome(file.GetString("SMTP", "oauth2_token_command", ""));
  p.smtp_ca_file = ExpandHome(file.GetString("SMTP", "ca_file", ""));
  p.smtp_allow_plaintext = file.GetInt("SMTP", "allow_plaintext", 0) != 0;
  p.smtp_timeout = Positive(file.GetInt("SMTP", "timeout", p.smtp_timeout), 60);
  p.smtp_max_recipients = Positive(
      file.GetInt("SMTP", "max_recipients", p.smtp_max_recipients), 100);

  p.queue_enabled = file.GetInt("Queue", "enabled", 1) != 0;
  p.queue_lifetime =
      Lifetime(file.GetString("Queue", "lifetime", ""), p.queue_lifetime);
  return p;
}

}  // namespace tavrin
