/*
 * Splits SMTP URLs with plain string searches and checks hosts and addresses, keeping no state
 * between calls. The parser and the display form take the bounds of the authority from the same
 * helper, so both look for user-info in the same stretch of text. The parser can refuse its input,
 * while the display form returns a string for text of any shape.
 */
#include "submit/smtp/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

namespace tavrin {
namespace {

constexpr std::size_t kMaxAddressLength = 254;

// Where the authority of text starts and ends (after "scheme://", up to the
// first "/", "?" or "#").
void Authority(std::string_view text, std::size_t* begin, std::size_t* end) {
  std::size_t sep = text.find("://");
  *begin = sep == std::string_view::npos ? 0 : sep + 3;
  *end = text.find_first_of("/?#", *begin);
  if (*end == std::string_view::npos) *end = text.size();
}

}  // namespace

// The fields are filled as parsing goes, so *url may already be partly changed when false comes
// back.
bool ParseSmtpUrl(std::string_view text, SmtpUrl* url) {
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  url->scheme.clear();
  for (char c : text.substr(0, sep)) {
    url->scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  std::size_t begin, end;
  Authority(text, &begin, &end);
  std::string_view authority = text.substr(begin, end - begin);
  // The last "@" ends the user-info, so one inside a password stays out of the host: "u:p@x@mail"
  // gives "mail".
  std::size_t at = authority.rfind('@');
  url->has_user_info = at != std::string_view::npos;
  if (url->has_user_info) authority.remove_prefix(at + 1);
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    url->host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    // Only a port may follow the bracket: "[::1]:587" gives host "::1" and port "587", while
    // "[::1]x" is refused.
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    std::size_t colon = authority.find(':');
    url->host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  // An IPv6 literal without brackets is cut at its first colon, so "::1" leaves an empty host and
  // fails here.
  if (url->host.empty()) return false;
  if (port.empty()) {
    url->port = url->scheme == "smtps" ? "465" : "25";
    return true;
  }
  // Five digits cannot overflow value. Leading zeros count towards the length but are dropped from
  // the result: "0025" becomes "25", "000025" is refused.
  if (port.size() > 5) return false;
  long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  url->port = std::to_string(value);
  return true;
}

std::string UrlForDisplay(std::string_view text) {
  std::size_t begin, end;
  Authority(text, &begin, &end);
  std::size_t at = text.substr(begin, end - begin).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, begin)) +
         std::string(text.substr(begin + at + 1));
}

bool IsLoopbackHost(const std::string& host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 &&
         IN6_IS_ADDR_LOOPBACK(&v6);
}

bool IsSafeAddress(std::string_view address) {
  if (address.empty() || address.size() > kMaxAddressLength) return false;
  // As unsigned char, bytes from 0x80 up compare as large values and are refused along with
  // controls, space and DEL.
  for (unsigned char c : address) {
    if (c <= 0x20 || c >= 0x7f || c == '<' || c == '>') return false;
  }
  return true;
}

}  // namespace tavrin
