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

// Carries the server's whole reply and the step it answered, so the caller can show both. SignOn
// later reads the state back from the error when it ends the session.
SmtpError ReplyError(const SmtpReply& reply, SmtpState state) {
  SmtpError e;
  e.kind = SmtpError::Kind::kReply;
  e.reply = reply;
  e.state = state;
  return e;
}

// The number of "SIZE 35882577"; 0 (no fixed limit) for "SIZE" alone, "SIZE
// 0", or what is no number.
std::uint64_t SizeLimit(const std::string& line) {
  std::uint64_t limit = 0;
  // The digits start at 5, just past "SIZE" and its separator. A shorter line never enters the
  // loop and gives 0.
  for (std::size_t i = 5; i < line.size() && line[i] >= '0' && line[i] <= '9';
       ++i) {
    // Tested before multiplying: at the bound, 1844674407370955160, ten times the limit plus a 9
    // still fits in 64 bits. A larger number counts as no fixed limit instead of wrapping round to
    // a small one.
    if (limit > (UINT64_MAX - 9) / 10) return 0;
    limit = limit * 10 + static_cast<std::uint64_t>(line[i] - '0');
  }
  return limit;
}

SmtpCapabilities ParseCapabilities(const SmtpReply& ehlo) {
  SmtpCapabilities caps;
  // The first line of an EHLO reply is the server's greeting, not an extension, so reading starts
  // at the second.
  for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
    std::string line = UpperAscii(ehlo.lines[i]);
    // Cutting at "=" as well as at a space lets "AUTH=PLAIN LOGIN" be read like "AUTH PLAIN
    // LOGIN"; in both the names start at 5.
    std::string keyword = line.substr(0, line.find_first_of(" ="));
    if (keyword == "PIPELINING") caps.pipelining = true;
    if (keyword == "CHUNKING") caps.chunking = true;
    if (keyword == "STARTTLS") caps.starttls = true;
    if (keyword == "8BITMIME") caps.eight_bit_mime = true;
    if (keyword == "SIZE") {
      caps.size = true;
      caps.size_limit = SizeLimit(line);
    }
    if (keyword == "AUTH" && line.size() > 5) {
      std::size_t at = 5;
      while (at < line.size()) {
        std::size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        // Two spaces in a row give end == at, so no empty name is stored. The set merges names
        // repeated over several AUTH lines.
        if (end > at) caps.auth.insert(line.substr(at, end - at));
        at = end + 1;
      }
    }
  }
  return caps;
}

}  // namespace

namespace {

// The flush here never says stop, so the results of Add and Finish need no check. What was flushed
// comes first and rest last; a short body never fills the buffer and comes back wholly in rest.
std::string WholeBody(std::string_view body, SmtpBodyWriter::Mode mode) {
  std::string out;
  SmtpBodyWriter writer(mode, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  writer.Add(body);
  std::string rest;
  writer.Finish(&rest);
  return out + rest;
}

}  // namespace

// "a\nb" becomes "a\r\nb"; a last line without an end stays without one.
std::string WithCrLf(std::string_view body) {
  return WholeBody(body, SmtpBodyWriter::Mode::kCrLf);
}

// ".a" becomes "..a\r\n.\r\n", and an empty body just ".\r\n".
std::string DotStuffed(std::string_view body) {
  return WholeBody(body, SmtpBodyWriter::Mode::kDotStuffed);
}

SmtpError SmtpClient::Ehlo(const SignOnOptions& options) {
  SmtpReply reply;
  SmtpError e =
      Command("EHLO " + options.helo + "\r\n", SmtpState::kEhlo, &reply);
  if (e.failed()) return e;
  if (reply.code == 250) {
    caps_ = ParseCapabilities(reply);
    // Skips the greeting line; the test keeps begin() + 1 from passing the end of an empty vector.
    ehlo_keywords_.assign(reply.lines.begin() + (reply.lines.empty() ? 0 : 1),
                          reply.lines.end());
    return {};
  }
  // A 421 means the server is closing, so HELO would be pointless. With kRequired, falling back to
  // HELO would leave no STARTTLS to use.
  if (reply.code == 421 || options.tls == TlsMode::kRequired) {
    return ReplyError(reply, SmtpState::kEhlo);
  }
  // An old server without ESMTP: HELO, and no extensions.
  caps_ = {};
  ehlo_keywords_.clear();
  e = Command("HELO " + options.helo + "\r\n", SmtpState::kHelo, &reply);
  if (e.failed()) return e;
  return reply.code == 250 ? SmtpError{} : ReplyError(reply, SmtpState::kHelo);
}

// RFC 3207: anything the server sent after its 220 was sent before the
// handshake, so an attacker on the path could have put it there for us to
// read as if it came over TLS. Such a connection is given up.
SmtpError SmtpClient::StartTls(const SignOnOptions& options) {
  SmtpReply reply;
  SmtpError e = Command("STARTTLS\r\n", SmtpState::kStartTls, &reply);
  if (e.failed()) return e;
  if (reply.code != 220) {
    // With kIfOffered a refusal is no error: tls_ stays false and the sign-on goes on in plain
    // text.
    if (options.tls == TlsMode::kIfOffered && reply.code != 421) return {};
    return ReplyError(reply, SmtpState::kStartTls);
  }
  // Must come before the handshake, while bytes that arrived in plain text can still be told from
  // those sent over TLS.
  if (reader_.buffered() > 0 || stream_->HasPendingInput()) {
    reader_.Clear();
    return Broken({SmtpError::Kind::kInjection, {}, reply},
                  SmtpState::kStartTls);
  }
  reader_.Clear();
  IoError io = stream_->StartTls(
      options.host, options.ca_file,
      SmtpClock::now() + std::chrono::milliseconds(timeout_ms_));
  if (io.failed()) {
    return Broken({SmtpError::Kind::kIo, io, {}}, SmtpState::kStartTls);
  }
  tls_ = true;
  // What the server offered in plain text no longer counts, so EHLO is said again and its answer
  // replaces caps_.
  return Ehlo(options);
}

// Clears what an earlier session left, so one client can sign on again. awaiting_, taken_ and
// end_limits_ count the same replies and must be reset together.
SmtpError SmtpClient::SignOn(const SignOnOptions& options) {
  state_ = SmtpState::kGreeting;
  quit_launched_ = false;
  awaiting_.clear();
  taken_ = 0;
  end_limits_.clear();
  tls_ = false;
  ehlo_keywords_.clear();
  auth_mechanism_.clear();
  timeout_ms_ = options.timeout_ms;
  data_timeout_ms_ = options.data_timeout_ms;
  reader_.Clear();
  redactor_.Clear();
  redactor_.Add(options.secret);
  if (options.tls == TlsMode::kImplicit) {
    IoError io = stream_->StartTls(
        options.host, options.ca_file,
        SmtpClock::now() + std::chrono::milliseconds(timeout_ms_));
    if (io.failed()) {
      return Broken({SmtpError::Kind::kIo, io, {}}, SmtpState::kGreeting);
    }
    tls_ = true;
  }
  SmtpError e = SignOnSteps(options);
  // A step may return a refusal with the session still open; Broken ends it here, so kReady is
  // reached only when every step succeeded.
  if (e.failed()) return Broken(e, e.state);
  state_ = SmtpState::kReady;
  return {};
}

SmtpError SmtpClient::SignOnSteps(const SignOnOptions& options) {
  SmtpReply greeting;
  // No command asks for the greeting, so its entry is made by hand for Take to match.
  awaiting_.push_back(SmtpState::kGreeting);
  SmtpError e = Take(&greeting);
  if (!e.failed()) e = CheckQuiet(SmtpState::kGreeting);
  if (e.failed()) return e;
  if (greeting.code != 220) return ReplyError(greeting, SmtpState::kGreeting);
  e = Ehlo(options);
  if (e.failed()) return e;
  if (!tls_ && caps_.starttls) {
    e = StartTls(options);
    if (e.failed()) return e;
  }
  // Stands before authentication, so that with kRequired the secret is not sent without TLS.
  if (!tls_ && options.tls == TlsMode::kRequired) {
    return {SmtpError::Kind::kNoStartTls, {}, {}, SmtpState::kEhlo};
  }
  if (!options.secret.empty()) {
    e = Authenticate(options);
    if (e.failed()) return e;
  } else if (!caps_.auth.empty()) {
    e = CheckAuthNotRequired();
    if (e.failed()) return e;
  }
  return {};
}

SmtpError SmtpClient::Quit() {
  SmtpReply reply;
  SmtpError e = Command("QUIT\r\n", SmtpState::kQuit, &reply);
  // Called for its effect alone: the session ends whether or not QUIT was answered well.
  Broken({}, SmtpState::kQuit);
  if (e.failed()) return e;
  return reply.code == 221 ? SmtpError{} : ReplyError(reply, SmtpState::kQuit);
}

// With both extensions offered, an 8-bit body of 1200 octets from a@b gives "MAIL FROM:<a@b>
// BODY=8BITMIME SIZE=1200".
std::string SmtpClient::MailCommand(const std::string& from, bool eight_bit,
                                    std::uint64_t octets) const {
  std::string out = "MAIL FROM:<" + from + ">";
  if (caps_.eight_bit_mime && eight_bit) out += " BODY=8BITMIME";
  if (caps_.size && octets > 0) out += " SIZE=" + std::to_string(octets);
  return out + "\r\n";
}

// Only builds the text; the caller sends it. Each command is listed in awaiting_ in the order
// written, since replies are matched by position: two recipients after an open transaction list
// kRset, kMail, kRcpt, kRcpt.
std::string SmtpClient::EnvelopeCommands(const std::string& from,
                                         const std::vector<std::string>& to,
                                         bool eight_bit, std::uint64_t octets) {
  std::string out;
  if (state_ != SmtpState::kReady) {
    out = "RSET\r\n";
    awaiting_.push_back(SmtpState::kRset);
  }
  out += MailCommand(from, eight_bit, octets);
  awaiting_.push_back(SmtpState::kMail);
  for (const std::string& address : to) {
    out += "RCPT TO:<" + address + ">\r\n";
    awaiting_.push_back(SmtpState::kRcpt);
  }
  // Set before anything is sent, so the next envelope built starts with RSET.
  state_ = SmtpState::kMail;
  return out;
}

std::vector<std::string> SmtpClient::NextBatch(
    std::vector<std::string>* pending, std::size_t max) const {
  // A max of 0 counts as 1, so pending shrinks on each call until it is empty. Five recipients
  // with a max of 2 go as 2, 2 and 1, in their order.
  std::size_t n = std::min(pending->size(), std::max<std::size_t>(max, 1));
  std::vector<std::string> batch(pending->begin(), pending->begin() + n);
  pending->erase(pending->begin(), pending->begin() + n);
  return batch;
}

}  // namespace tavrin
