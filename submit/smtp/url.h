// The [SMTP] url of the mail profile, and the checks on addresses and hosts
// that the SMTP transport makes before anything is sent.
#ifndef TAVRIN_SUBMIT_SMTP_URL_H_
#define TAVRIN_SUBMIT_SMTP_URL_H_

#include <string>
#include <string_view>

namespace tavrin {

struct SmtpUrl {
  std::string scheme;  // lower case: "smtp" or "smtps" for a usable URL
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;    // the default of the scheme when the URL has none
  bool has_user_info = false;
};

// Parses scheme://[user-info@]host[:port][/path]. False when the text has
// no scheme or host, or a port that is not a number from 1 to 65535.
bool ParseSmtpUrl(std::string_view text, SmtpUrl* url);

// The URL as it may be shown: any user-info (which can hold a password)
// left out, whether or not the rest parses.
std::string UrlForDisplay(std::string_view text);

// "localhost" or a loopback address literal.
bool IsLoopbackHost(const std::string& host);

// An address that can go into "MAIL FROM:<...>" or "RCPT TO:<...>" as it is:
// nothing that could end the command or start another.
bool IsSafeAddress(std::string_view address);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_SMTP_URL_H_
