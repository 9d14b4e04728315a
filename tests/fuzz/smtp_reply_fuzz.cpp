// Fuzzes the SMTP client from the server's side: the input (after one byte
// of settings) is everything a server sends, cut into reads of varying
// size. It runs through the reply reader alone, then through sign-on and a
// message of several transactions, and checks what the client wrote: only
// CR LF line ends, no recipient in two transactions that both succeeded,
// no reply taken for more commands than were sent, and an envelope sent
// ahead taken up by the message it was sent for.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "submit/smtp/client.h"
#include "submit/smtp/reply.h"
#include "tests/fuzz/fuzz_check.h"

namespace tavrin {
namespace {

// Serves the input as the server's bytes, `step` octets at a time; once it
// is used up, every read times out.
class FakeStream : public SmtpStream {
 public:
  FakeStream(std::string_view input, std::size_t step)
      : input_(input), step_(step) {}
  IoError StartTls(const std::string&, const std::string&,
                   SmtpClock::time_point) override {
    return {};
  }
  IoError Write(std::string_view data, int, Inbound*) override {
    written_.append(data);
    return {};
  }
  IoError Read(SmtpClock::time_point, std::string* incoming) override {
    if (input_.empty()) return {IoError::Kind::kTimeout, "end of input"};
    std::size_t n = std::min(step_, input_.size());
    incoming->append(input_.substr(0, n));
    input_.remove_prefix(n);
    step_ = step_ % 7 + 1 + (step_ > 64 ? 64 : step_);
    return {};
  }
  bool HasPendingInput() const override { return false; }
  const std::string& written() const { return written_; }

 private:
  std::string_view input_;
  std::size_t step_;
  std::string written_;
};

void CheckReader(std::string_view input) {
  SmtpReplyReader reader;
  SmtpReply reply;
  std::size_t at = 0, step = 1;
  while (at < input.size()) {
    std::size_t n = std::min(step, input.size() - at);
    if (!reader.Append(input.substr(at, n))) return;
    at += n;
    step = step * 3 % 97 + 1;
    SmtpReplyReader::Status s;
    while ((s = reader.Next(&reply)) == SmtpReplyReader::Status::kReply) {
      FUZZ_CHECK(reply.code >= 200 && reply.code <= 559);
      FUZZ_CHECK(reply.text.size() <= kMaxReplyText);
      FUZZ_CHECK(!reply.lines.empty() && reply.lines.size() <= kMaxReplyLines);
      for (char c : reply.text) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
    }
    if (s == SmtpReplyReader::Status::kMalformed) return;
  }
}

// Bare CR or LF in what the client wrote would let a server read a line
// end where the client meant none.
void CheckLineEnds(const std::string& wire) {
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] == '\r') FUZZ_CHECK(i + 1 < wire.size() && wire[i + 1] == '\n');
    if (wire[i] == '\n') FUZZ_CHECK(i > 0 && wire[i - 1] == '\r');
  }
}

void CheckClient(uint8_t settings, std::string_view input) {
  FakeStream stream(input, 1 + (settings >> 5));
  SmtpClient client(&stream);
  SignOnOptions options;
  options.host = "127.0.0.1";
  options.port = "25";
  options.helo = "[127.0.0.1]";
  options.tls = (settings & 1) ? TlsMode::kRequired : TlsMode::kIfOffered;
  options.user = "u";
  if (settings & 2) options.secret = "pw";
  options.secret_is_token = settings & 4;
  if (client.SignOn(options).failed()) {
    CheckLineEnds(stream.written());
    return;
  }
  std::vector<std::string> to;
  for (int i = 0; i < 2 + (settings >> 3 & 3); ++i) {
    to.push_back("r" + std::to_string(i) + "@example.jp");
  }
  const std::string body = "a\r\n.\r\nb\n.\rc";
  // With the top bit, a next message's envelope goes out ahead, and that
  // message follows when the client holds it prepared.
  const Envelope next{"f@example.jp", {"n@example.jp"}};
  const bool ahead = settings & 0x80;
  std::vector<SmtpTransaction> done =
      client.SendMessage("f@example.jp", to, body, 2, ahead ? &next : nullptr);
  if (client.has_prepared() && client.usable()) {
    const MessageString text(body);
    FUZZ_CHECK(
        client.PreparedFor(next.from, next.recipients, SmtpBody::Of(text), 2));
    std::vector<SmtpTransaction> more =
        client.SendMessage(next.from, next.recipients, body, 2);
    FUZZ_CHECK(!client.has_prepared());
    done.insert(done.end(), more.begin(), more.end());
  }
  std::set<std::string> delivered;
  for (const SmtpTransaction& t : done) {
    FUZZ_CHECK(!t.recipients.empty() && t.recipients.size() <= 2);
    FUZZ_CHECK(t.replies.size() <= t.recipients.size() + 2);
    if (!t.delivered()) continue;
    for (std::size_t i = 0; i < t.rcpt_answered(); ++i) {
      if (t.replies[i + 1].code / 100 != 2) continue;
      FUZZ_CHECK(delivered.insert(t.recipients[i]).second);
    }
  }
  CheckLineEnds(stream.written());
}

}  // namespace
}  // namespace tavrin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  tavrin::CheckReader(input);
  tavrin::CheckClient(data[0], input);
  return 0;
}
