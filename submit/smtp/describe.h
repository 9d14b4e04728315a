// What the SMTP transport tells the user when the client or the server
// fails: a MailFailure naming the server, quoting its reply where there is
// one, and saying what to do where it can.
#ifndef TAVRIN_SUBMIT_SMTP_DESCRIBE_H_
#define TAVRIN_SUBMIT_SMTP_DESCRIBE_H_

#include <string>

#include "common/mail_failure.h"
#include "submit/smtp/client.h"

namespace tavrin {

// 5xx is permanent, anything else temporary.
FailureKind KindOfCode(int code);

struct SmtpDescriber {
  std::string host;
  int timeout_seconds;

  std::string Server() const { return "サーバー " + host + " "; }
  // "サーバー H に拒否されました: 554 5.7.1 ...", numbered by the code.
  MailFailure Refused(const SmtpReply& reply) const;
  MailFailure Io(const IoError& io) const;
  MailFailure Error(const SmtpError& e) const;
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_SMTP_DESCRIBE_H_
