// Messages in flight: with PIPELINING and CHUNKING each message's whole
// transaction (MAIL, RCPT, BDAT ... LAST with the body) is written without
// waiting for the replies to the ones before it, and its replies are taken
// later, in order. The strict rules hold per reply as for one message: a
// reply out of turn ends the session, and no message whose replies were not
// all taken counts as delivered.
#include "submit/smtp/client.h"

namespace tavrin {

SmtpError SmtpClient::Launch(const std::string& from, const SmtpBody& body,
                             SmtpTransaction* t) {
  t->reached = SmtpState::kMail;
  if (state_ == SmtpState::kClosed || !can_launch()) {
    t->error = {SmtpError::Kind::kIo,
                {IoError::Kind::kClosed, "session ended"},
                {},
                SmtpState::kMail};
    return t->error;
  }
  if (caps_.size_limit > 0 && body.octets > caps_.size_limit) {
    // Nothing of it goes; the messages in flight are not touched.
    t->error = {SmtpError::Kind::kTooBig, {}, {}, SmtpState::kMail};
    t->error.size = body.octets;
    t->error.limit = caps_.size_limit;
    return t->error;
  }
  const MessageRun run{from, body, t->recipients.size(), nullptr};
  t->error = WriteEnvelope(run, t);
  return t->error;
}

SmtpError SmtpClient::Land(SmtpTransaction* t) {
  if (t->error.failed()) return t->error;  // it never got on its way
  if (state_ == SmtpState::kClosed) {
    // The session ended under an earlier message: this one went out whole
    // and has no answer.
    t->error = {SmtpError::Kind::kIo,
                {IoError::Kind::kClosed, "session ended"},
                {},
                SmtpState::kEndOfData};
    return t->error;
  }
  t->error = ReadEnvelope(t);
  return t->error;
}

bool SmtpClient::LaunchQuit() {
  if (!caps_.pipelining || state_ == SmtpState::kClosed || quit_launched_) {
    return false;
  }
  awaiting_.push_back(SmtpState::kQuit);
  quit_launched_ = true;
  // A write that fails ends the session: the messages before it are then
  // told that their answers did not come.
  static_cast<void>(Send("QUIT\r\n"));
  return true;
}

void SmtpClient::LandQuit() {
  if (quit_launched_ && state_ != SmtpState::kClosed && !awaiting_.empty() &&
      awaiting_.front() == SmtpState::kQuit) {
    SmtpReply reply;
    static_cast<void>(Take(&reply));
  }
  static_cast<void>(Broken({}, SmtpState::kQuit));
}

}  // namespace tavrin
