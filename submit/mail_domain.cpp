/*
 * Picks a dotted domain for this machine by trying a file's first line, then the host name as
 * given, then the resolver's canonical name. The same check filters each candidate and the first
 * to pass is returned, so the resolver is asked only when the earlier two fail. An empty string
 * stands for failure throughout.
 */
#include "submit/mail_domain.h"

#include <limits.h>
#include <netdb.h>
#include <unistd.h>

#include <string_view>

#include "common/read_file.h"
#include "common/text.h"

namespace tavrin {
namespace {

// A domain name a sender may carry: LDH labels joined by dots, at least
// two of them, and none of localhost's names.
bool IsMailDomain(std::string_view name) {
  // The dot tests reject "vm", ".example.com", "example.com." and "a..b", so no label is empty.
  if (name.empty() || name.size() > 253 ||
      name.find('.') == std::string_view::npos || name.front() == '.' ||
      name.back() == '.' || name.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : name) {
    const bool ldh = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                     (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ldh) return false;
  }
  return !StartsWithKeyword(name, "LOCALHOST.") &&
         !EqualsIgnoreAsciiCase(name, "localhost");
}

std::string FirstLineOf(const std::string& path) {
  FileContent content = ReadWholeFile(path, 4096, FileSource::kRegularFile);
  if (!content.ok()) return std::string();
  std::string_view text = content.bytes();
  return Trim(text.substr(0, text.find_first_of("\r\n")));
}

std::string CanonicalName(const std::string& host) {
  if (host.empty()) return std::string();
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
    return std::string();
  }
  // The name is copied before freeaddrinfo releases the list it points into.
  std::string name =
      found && found->ai_canonname ? found->ai_canonname : std::string();
  ::freeaddrinfo(found);
  return name;
}

}  // namespace

std::string MailDomain(const std::string& mailname_path,
                       const std::string& host) {
  const std::string mailname = FirstLineOf(mailname_path);
  if (IsMailDomain(mailname)) return mailname;
  if (IsMailDomain(host)) return host;
  const std::string canonical = CanonicalName(host);
  if (IsMailDomain(canonical)) return canonical;
  return std::string();
}

std::string HostName() {
  // Zero filling, and passing one byte less than the buffer holds, keep the last byte NUL even if
  // gethostname truncates without terminating.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return std::string();
  return name;
}

}  // namespace tavrin
