/*
 * Builds the short caption naming how mail will leave, or where the mail profile is wrong. A
 * loaded profile is captioned by its transport name, with the real program behind a sendmail path
 * or the host cut from an SMTP URL added when there is one to show. A profile that failed to load
 * yields file, line and key instead.
 */
#include "startup/mail_system_caption.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/printable.h"
#include "common/text.h"

namespace tavrin {
namespace {

std::string BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path
                                                     : path.substr(slash + 1));
}

// The program a sendmail path really starts: the end of its chain of links
// (Debian's /usr/sbin/sendmail leads to msmtp, exim4 or postfix's own).
std::string RealProgramName(const std::string& program) {
  // realpath allocates the result with malloc, hence free as the deleter; when it fails, the path
  // as configured supplies the name.
  std::unique_ptr<char, decltype(&std::free)> real(
      ::realpath(program.c_str(), nullptr), &std::free);
  return BaseName(real ? std::string_view(real.get())
                       : std::string_view(program));
}

}  // namespace

std::string SmtpHost(const std::string& url) {
  std::string_view rest = url;
  std::size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 literal has colons of its own, so it is cut after "]", not at the first ":"; the
  // brackets stay.
  if (!rest.empty() && rest.front() == '[') {
    std::size_t close = rest.find(']');
    return std::string(
        close == std::string_view::npos ? rest : rest.substr(0, close + 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

std::string MailSystemCaption(const MailProfile& profile) {
  const std::string transport = Trim(profile.transport_name);
  if (transport.empty() || EqualsIgnoreAsciiCase(transport, "outbox")) {
    return "Tavrin for Outbox";
  }
  if (EqualsIgnoreAsciiCase(transport, "sendmail")) {
    const std::string real = RealProgramName(profile.sendmail.program);
    if (real.empty() || real == "sendmail") return "Tavrin for sendmail";
    return "Tavrin for sendmail (" + real + ")";
  }
  if (EqualsIgnoreAsciiCase(transport, "smtp")) {
    const std::string host = SmtpHost(profile.smtp.url);
    return host.empty() ? "Tavrin for SMTP" : "Tavrin for SMTP " + host;
  }
  return "Tavrin for " + transport;
}

std::string MailSystemCaption(const LoadedMailProfile& loaded) {
  if (loaded.ok()) return MailSystemCaption(loaded.profile());
  const ProfileError& error = loaded.error();
  std::string where = BaseName(error.path);
  if (error.line > 0) where += " " + std::to_string(error.line) + " 行目";
  if (!error.key.empty()) where += " " + Printable(error.key, 40);
  return where + " が誤り";
}

}  // namespace tavrin
