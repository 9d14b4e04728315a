// The protocol core of the client: what each state takes, and the one way
// commands go out and replies come in. Replies are matched to commands by
// order, which RFC 2920 guarantees for a pipelined batch as well, so a
// reply too many or too few leaves every later match wrong: the session
// ends there rather than guess.
#include <array>

#include "submit/smtp/client.h"

namespace tavrin {
namespace {

struct StateRule {
  const char* name;
  unsigned takes;  // bit n set: reply class n lets the session go on
  bool answered;   // whether a reply may come in this state at all
};

constexpr unsigned k2xx = 1u << 2;
constexpr unsigned k3xx = 1u << 3;

// In the order of SmtpState.
constexpr std::array<StateRule, 14> kRules = {{
    {"", 0, false},                      // kClosed
    {"接続", k2xx, true},                // kGreeting
    {"EHLO", k2xx, true},                // kEhlo
    {"HELO", k2xx, true},                // kHelo
    {"STARTTLS", k2xx, true},            // kStartTls
    {"AUTH", k2xx | k3xx, true},         // kAuth
    {"", 0, false},                      // kReady
    {"RSET", k2xx, true},                // kRset
    {"MAIL FROM", k2xx, true},           // kMail
    {"RCPT TO", k2xx, true},             // kRcpt
    {"DATA", k3xx, true},                // kData
    {"本文", 0, false},                  // kBody
    {"メッセージの終わり", k2xx, true},  // kEndOfData
    {"QUIT", k2xx, true},                // kQuit
}};

const StateRule& RuleOf(SmtpState state) {
  return kRules[static_cast<std::size_t>(state)];
}

SmtpError Error(SmtpError::Kind kind, SmtpState state,
                const SmtpReply& reply = {}) {
  SmtpError e;
  e.kind = kind;
  e.reply = reply;
  e.state = state;
  return e;
}

}  // namespace

const char* SmtpStateName(SmtpState state) { return RuleOf(state).name; }

bool SmtpStateTakes(SmtpState state, int reply_class) {
  const StateRule& rule = RuleOf(state);
  if (!rule.answered || reply_class < 2 || reply_class > 5) return false;
  return reply_class >= 4 || (rule.takes & (1u << reply_class)) != 0;
}

SmtpError SmtpClient::Broken(SmtpError error, SmtpState state) {
  error.state = state;
  state_ = SmtpState::kClosed;
  awaiting_.clear();
  end_limits_.clear();
  return error;
}

SmtpError SmtpClient::TakeIncoming(const IoError& io, SmtpState state) {
  bool kept = reader_.Append(incoming_);
  incoming_.clear();
  if (io.failed()) return Broken({SmtpError::Kind::kIo, io, {}}, state);
  if (!kept) {
    IoError flood{IoError::Kind::kFlood, "unread input over the limit"};
    return Broken({SmtpError::Kind::kIo, flood, {}}, state);
  }
  return {};
}

SmtpError SmtpClient::Send(std::string_view text, std::size_t end_of_data) {
  Inbound in{&incoming_, kMaxBuffered - reader_.buffered(), end_of_data};
  IoError io = stream_->Write(text, timeout_ms_, &in);
  if (end_of_data == std::string::npos) {
    return TakeIncoming(io, awaiting_.empty() ? state_ : awaiting_.back());
  }
  // A failure once the end of the data is out leaves the message there,
  // perhaps whole.
  const SmtpState state =
      in.mark_passed ? SmtpState::kEndOfData : SmtpState::kBody;
  if (!in.mark_passed) in.before_mark = incoming_.size();
  // What came before the end of the data went out is counted apart: a
  // reply among it cannot be the one to that end.
  std::string after = incoming_.substr(in.before_mark);
  incoming_.resize(in.before_mark);
  SmtpError e = TakeIncoming({}, state);
  if (!e.failed()) end_limits_.push_back(taken_ + reader_.WholeReplies());
  incoming_ = std::move(after);
  if (!e.failed()) e = TakeIncoming(io, state);
  return e;
}

SmtpError SmtpClient::Take(SmtpReply* reply) {
  if (awaiting_.empty()) {
    return Broken(Error(SmtpError::Kind::kUnsolicited, state_), state_);
  }
  const SmtpState state = awaiting_.front();
  const auto deadline = SmtpClock::now() +
                        std::chrono::milliseconds(state == SmtpState::kEndOfData
                                                      ? data_timeout_ms_
                                                      : timeout_ms_);
  for (;;) {
    SmtpReplyReader::Status status = reader_.Next(reply);
    if (status == SmtpReplyReader::Status::kMalformed) {
      return Broken(Error(SmtpError::Kind::kMalformed, state), state);
    }
    if (status == SmtpReplyReader::Status::kReply) break;
    SmtpError e = TakeIncoming(stream_->Read(deadline, &incoming_), state);
    if (e.failed()) return e;
  }
  redactor_.Apply(reply);
  last_ = *reply;
  awaiting_.pop_front();
  const std::uint64_t index = taken_++;
  bool early = false;
  if (state == SmtpState::kEndOfData && !end_limits_.empty()) {
    early = index < end_limits_.front();
    end_limits_.pop_front();
  }
  if (early && !reply->refusal()) {
    // Taken before its whole body had gone out: not an answer to it. (A
    // refusal may come early; it delivers nothing either way.)
    return Broken(
        Error(SmtpError::Kind::kUnsolicited, SmtpState::kBody, *reply),
        SmtpState::kBody);
  }
  if (!SmtpStateTakes(state, reply->reply_class())) {
    return Broken(Error(SmtpError::Kind::kOutOfTurn, state, *reply), state);
  }
  return {};
}

SmtpError SmtpClient::CheckQuiet(SmtpState after) {
  if (!awaiting_.empty()) return {};
  if (reader_.buffered() == 0) {
    // A read that does not wait: over TLS a record that is no data (a
    // session ticket) is taken without counting as a reply.
    IoError io = stream_->Read(SmtpClock::now(), &incoming_);
    if (io.kind == IoError::Kind::kTimeout && incoming_.empty()) return {};
    SmtpError e = TakeIncoming(
        io.kind == IoError::Kind::kTimeout ? IoError{} : io, after);
    if (e.failed()) return e;
  }
  return Broken(Error(SmtpError::Kind::kUnsolicited, after), after);
}

SmtpError SmtpClient::Command(std::string_view text, SmtpState state,
                              SmtpReply* reply) {
  awaiting_.push_back(state);
  SmtpError e = Send(text);
  if (!e.failed()) e = Take(reply);
  if (!e.failed() && state != SmtpState::kQuit &&
      state != SmtpState::kStartTls) {
    e = CheckQuiet(state);
  }
  return e;
}

}  // namespace tavrin
