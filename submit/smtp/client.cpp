// Sign-on and transactions. With PIPELINING every command of an envelope
// goes out in one write, and in DATA mode the next transaction's envelope
// rides with the end of the previous body, so a transaction costs one round
// trip; with CHUNKING the body goes with its envelope as one BDAT.
#include "submit/smtp/client.h"

#include <string.h>

#include <algorithm>

#include "common/text.h"

namespace tavrin {
namespace {

SmtpError ReplyError(const SmtpReply& reply) {
  SmtpError e;
  e.kind = SmtpError::Kind::kReply;
  e.reply = reply;
  return e;
}

SmtpCapabilities ParseCapabilities(const SmtpReply& ehlo) {
  SmtpCapabilities caps;
  for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
    std::string line = UpperAscii(ehlo.lines[i]);
    std::string keyword = line.substr(0, line.find_first_of(" ="));
    if (keyword == "PIPELINING") caps.pipelining = true;
    if (keyword == "CHUNKING") caps.chunking = true;
    if (keyword == "STARTTLS") caps.starttls = true;
    if (keyword == "8BITMIME") caps.eight_bit_mime = true;
    if (keyword == "AUTH" && line.size() > 5) {
      std::size_t at = 5;
      while (at < line.size()) {
        std::size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        if (end > at) caps.auth.insert(line.substr(at, end - at));
        at = end + 1;
      }
    }
  }
  return caps;
}

}  // namespace

bool HasEightBit(std::string_view body) {
  return std::any_of(body.begin(), body.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80;
  });
}

std::string WithCrLf(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 32 + 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r' || c == '\n') {
      out.append("\r\n");
      if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string DotStuffed(std::string_view body) {
  std::string lines = WithCrLf(body);
  std::string out;
  out.reserve(lines.size() + lines.size() / 64 + 8);
  bool line_start = true;
  for (char c : lines) {
    if (line_start && c == '.') out.push_back('.');
    out.push_back(c);
    line_start = c == '\n';
  }
  if (!line_start) out.append("\r\n");
  out.append(".\r\n");
  return out;
}

SmtpError SmtpClient::ReadReply(SmtpReply* reply) {
  for (;;) {
    switch (reader_.Next(reply)) {
      case SmtpReplyReader::Status::kReply:
        last_ = *reply;
        return {};
      case SmtpReplyReader::Status::kMalformed:
        usable_ = false;
        return {SmtpError::Kind::kMalformed, {}, {}};
      case SmtpReplyReader::Status::kNeedMore:
        break;
    }
    SmtpError e = TakeIncoming(stream_->Read(timeout_ms_, &incoming_));
    if (e.failed()) return e;
  }
}

SmtpError SmtpClient::Send(std::string_view text) {
  return TakeIncoming(stream_->Write(text, timeout_ms_, &incoming_));
}

SmtpError SmtpClient::TakeIncoming(const IoError& io) {
  bool kept = reader_.Append(incoming_);
  incoming_.clear();
  if (io.failed()) {
    usable_ = false;
    return {SmtpError::Kind::kIo, io, {}};
  }
  if (!kept) return {SmtpError::Kind::kMalformed, {}, {}};
  return {};
}

SmtpError SmtpClient::Command(std::string_view text, SmtpReply* reply) {
  SmtpError e = Send(text);
  return e.failed() ? e : ReadReply(reply);
}

SmtpError SmtpClient::Ehlo(const SignOnOptions& options) {
  SmtpReply reply;
  SmtpError e = Command("EHLO " + options.helo + "\r\n", &reply);
  if (e.failed()) return e;
  if (reply.code == 250) {
    caps_ = ParseCapabilities(reply);
    return {};
  }
  if (reply.code == 421 || options.tls == TlsMode::kRequired) {
    return ReplyError(reply);
  }
  // An old server without ESMTP: HELO, and no extensions.
  caps_ = {};
  e = Command("HELO " + options.helo + "\r\n", &reply);
  if (e.failed()) return e;
  return reply.code == 250 ? SmtpError{} : ReplyError(reply);
}

// RFC 3207: anything the server sent after its 220 was sent before the
// handshake, so an attacker on the path could have put it there for us to
// read as if it came over TLS. Such a connection is given up.
SmtpError SmtpClient::StartTls(const SignOnOptions& options) {
  SmtpReply reply;
  SmtpError e = Command("STARTTLS\r\n", &reply);
  if (e.failed()) return e;
  if (reply.code != 220) {
    if (options.tls == TlsMode::kIfOffered && reply.code != 421) return {};
    return ReplyError(reply);
  }
  if (reader_.buffered() > 0 || stream_->HasPendingInput()) {
    reader_.Clear();
    usable_ = false;
    return {SmtpError::Kind::kInjection, {}, reply};
  }
  reader_.Clear();
  IoError io = stream_->StartTls(options.host, options.ca_file, timeout_ms_);
  if (io.failed()) return {SmtpError::Kind::kIo, io, {}};
  tls_ = true;
  return Ehlo(options);
}

SmtpError SmtpClient::SignOn(const SignOnOptions& options) {
  usable_ = false;
  need_reset_ = false;
  tls_ = false;
  timeout_ms_ = options.timeout_ms;
  reader_.Clear();
  if (options.tls == TlsMode::kImplicit) {
    IoError io = stream_->StartTls(options.host, options.ca_file, timeout_ms_);
    if (io.failed()) return {SmtpError::Kind::kIo, io, {}};
    tls_ = true;
  }
  SmtpReply greeting;
  SmtpError e = ReadReply(&greeting);
  if (e.failed()) return e;
  if (greeting.code != 220) return ReplyError(greeting);
  e = Ehlo(options);
  if (e.failed()) return e;
  if (!tls_ && caps_.starttls) {
    e = StartTls(options);
    if (e.failed()) return e;
  }
  if (!tls_ && options.tls == TlsMode::kRequired) {
    return {SmtpError::Kind::kNoStartTls, {}, {}};
  }
  if (!options.secret.empty()) {
    e = Authenticate(options);
    if (e.failed()) return e;
  } else if (!caps_.auth.empty()) {
    e = CheckAuthNotRequired();
    if (e.failed()) return e;
  }
  usable_ = true;
  return {};
}

SmtpError SmtpClient::Quit() {
  SmtpReply reply;
  SmtpError e = Command("QUIT\r\n", &reply);
  usable_ = false;
  if (e.failed()) return e;
  return reply.code == 221 ? SmtpError{} : ReplyError(reply);
}

std::string SmtpClient::Envelope(const std::string& from,
                                 const std::vector<std::string>& to,
                                 std::string_view body) const {
  std::string out = need_reset_ ? "RSET\r\n" : "";
  out += "MAIL FROM:<" + from + ">";
  if (caps_.eight_bit_mime && HasEightBit(body)) out += " BODY=8BITMIME";
  out += "\r\n";
  for (const std::string& address : to) out += "RCPT TO:<" + address + ">\r\n";
  return out;
}

std::vector<std::string> SmtpClient::NextBatch(
    std::vector<std::string>* pending, std::size_t max) const {
  std::size_t n = std::min(pending->size(), std::max<std::size_t>(max, 1));
  std::vector<std::string> batch(pending->begin(), pending->begin() + n);
  pending->erase(pending->begin(), pending->begin() + n);
  return batch;
}

}  // namespace tavrin
