// The mail domain of this machine: the domain of the sender when the mail
// profile names none.
#ifndef TAVRIN_SUBMIT_MAIL_DOMAIN_H_
#define TAVRIN_SUBMIT_MAIL_DOMAIN_H_

#include <string>

namespace tavrin {

// The first line of the file at mailname_path (/etc/mailname, the domain
// Debian's mail programs qualify local names with) when it is a domain with
// a dot; else the fully qualified name of host (getaddrinfo's canonical
// name, as `hostname -f` gives it) when it has a dot and is not a name of
// localhost; else empty: a bare short host name ("vm") is never a mail
// domain.
std::string MailDomain(const std::string& mailname_path,
                       const std::string& host);

// The name of this host (gethostname), or empty.
std::string HostName();

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_MAIL_DOMAIN_H_
