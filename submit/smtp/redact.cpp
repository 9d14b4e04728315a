// Scrubbing works on whole words of the base64 alphabet as well as on the
// exact secrets, so a server that cuts or pads the echo of an AUTH line
// still shows nothing of it; the copies it keeps are wiped when dropped.
#include "submit/smtp/redact.h"

#include <string.h>

namespace tavrin {
namespace {

// Shorter pieces of base64 say too little of a secret to hide, and would
// hide ordinary words of the server's text.
constexpr std::size_t kMinPiece = 12;

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

void ReplaceAll(std::string* text, std::string_view what) {
  for (std::size_t at = 0; (at = text->find(what, at)) != std::string::npos;) {
    text->replace(at, what.size(), kRedacted);
    at += kRedacted.size();
  }
}

}  // namespace

void SmtpRedactor::Add(std::string_view secret) {
  if (secret.empty()) return;
  std::string copy;
  copy.reserve(secret.size());
  copy.assign(secret);
  secrets_.push_back(std::move(copy));
}

void SmtpRedactor::Clear() {
  for (std::string& s : secrets_) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
  }
  secrets_.clear();
}

std::string SmtpRedactor::Scrubbed(std::string_view text) const {
  std::string out(text);
  if (secrets_.empty()) return out;
  for (const std::string& s : secrets_) ReplaceAll(&out, s);
  std::string result;
  result.reserve(out.size());
  for (std::size_t i = 0; i < out.size();) {
    if (!IsBase64Char(out[i])) {
      result.push_back(out[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < out.size() && IsBase64Char(out[end])) ++end;
    std::string_view word(out.data() + i, end - i);
    bool secret_part = false;
    if (word.size() >= kMinPiece) {
      for (const std::string& s : secrets_) {
        if (s.find(word) != std::string::npos) secret_part = true;
      }
    }
    result.append(secret_part ? kRedacted : word);
    i = end;
  }
  return result;
}

void SmtpRedactor::Apply(SmtpReply* reply) const {
  if (secrets_.empty()) return;
  for (std::string& line : reply->lines) line = Scrubbed(line);
  reply->text = JoinedReplyText(reply->lines);
}

}  // namespace tavrin
