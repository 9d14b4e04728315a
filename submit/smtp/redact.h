// Server text scrubbed of what the client sent as credentials, so that a
// server that echoes an AUTH line cannot put the password, or its base64
// form, into a message box, standard error, the delivery log or the queue.
#ifndef TAVRIN_SUBMIT_SMTP_REDACT_H_
#define TAVRIN_SUBMIT_SMTP_REDACT_H_

#include <string>
#include <string_view>
#include <vector>

#include "submit/smtp/reply.h"

namespace tavrin {

// What stands in a server's text where a credential was.
inline constexpr std::string_view kRedacted = "***";

class SmtpRedactor {
 public:
  SmtpRedactor() = default;
  SmtpRedactor(const SmtpRedactor&) = delete;
  SmtpRedactor& operator=(const SmtpRedactor&) = delete;
  ~SmtpRedactor() { Clear(); }

  // Keeps a copy of secret (the password or token, an AUTH argument or
  // response as sent) until Clear; empty text is ignored.
  void Add(std::string_view secret);
  // Wipes every copy kept.
  void Clear();
  bool empty() const { return secrets_.empty(); }

  // text with each secret kept replaced by kRedacted, and so is every word
  // of base64 characters, 12 or more, that is part of one (a server may
  // echo a piece of an AUTH line).
  std::string Scrubbed(std::string_view text) const;
  // Scrubs reply's lines and makes its text again from them.
  void Apply(SmtpReply* reply) const;

 private:
  std::vector<std::string> secrets_;
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_SMTP_REDACT_H_
