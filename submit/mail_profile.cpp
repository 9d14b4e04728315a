#include "submit/mail_profile.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "settings/profile.h"

namespace tavrin {
namespace {

// An XDG base directory variable counts only when it holds an absolute path,
// as the XDG rules say; a relative one would depend on the working folder.
std::string AbsoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::string();
  return value;
}

std::string HomeFolder() {
  std::string home = AbsoluteVariable("HOME");
  if (!home.empty()) return home;
  // Without HOME (some service managers) the password database still knows.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) ==
          0 &&
      result != nullptr && result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return "/";
}

std::string BaseFolder(const char* variable, const char* fallback) {
  std::string base = AbsoluteVariable(variable);
  if (!base.empty()) return base;
  return HomeFolder() + "/" + fallback;
}

std::string ExpandHome(std::string value) {
  if (value.rfind("~/", 0) == 0) return HomeFolder() + value.substr(1);
  return value;
}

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

}  // namespace

std::string MailProfilePath() {
  return BaseFolder("XDG_CONFIG_HOME", ".config") + "/tavrin/mailprofile.ini";
}

std::string DefaultOutboxFolder() {
  return BaseFolder("XDG_DATA_HOME", ".local/share") + "/tavrin/outbox";
}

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
  return p;
}

}  // namespace tavrin
