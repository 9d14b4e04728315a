// Composed messages through SMTP, given in pieces: what the server receives
// is every octet of the message, in DATA (aiosmtpd) and in BDAT (the raw
// server with CHUNKING), for each transfer encoding the composer chooses,
// bodies large enough to cross the client's buffer many times.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "common/line_text.h"
#include "submit/address/address.h"
#include "submit/compose/message_compose.h"
#include "submit/transport/transport.h"
#include "tests/support/counting_clock.h"
#include "tests/support/raw_smtp_server.h"
#include "tests/support/test_smtp_server.h"
#include "tests/support/text.h"

namespace tavrin {
namespace {

using testing::RawSmtpServer;
using testing::SameBytes;
using testing::TestSmtpServer;

SmtpOptions Plain(int port) {
  SmtpOptions options;
  options.url = "smtp://127.0.0.1:" + std::to_string(port);
  options.allow_plaintext = true;
  options.timeout = 20;
  return options;
}

// A body of `lines` copies of line, with lines that DATA must stuff and
// line ends of every kind.
std::string Body(const std::string& line, int lines) {
  std::string body = ".first\n..\r\n.\rlone CR\r\n";
  for (int i = 0; i < lines; ++i) body += (i % 7 == 0 ? "." : "") + line;
  return body + "last line without an end";
}

struct Case {
  const char* name;
  std::string body;
  const char* encoding;  // the Content-Transfer-Encoding it must get
};

std::vector<Case> Cases() {
  return {
      {"base64 (Japanese)",
       Body("東京都千代田区の会議室で定例会議を行います。\n", 40000), "base64"},
      {"7bit (ASCII)",
       Body("The quick brown fox jumps over the lazy dog 0123456789\n", 60000),
       "7bit"},
      {"quoted-printable (a little 8-bit)",
       Body("The quick brown fox jumps over the lazy dog. caf\xc3\xa9\n",
            60000),
       "quoted-printable"},
  };
}

// Sends each case's composed message through a transport made of options
// and returns what the server got, by get.
template <typename Get>
void SendEach(const SmtpOptions& options, Get&& get, const char* mode) {
  std::vector<Case> cases = Cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string name = std::string(mode) + ", " + c.name;
    LineText note(c.body);
    testing::CountingTokenClock clock;
    MessageComposer composer({"", "taro@example.jp"}, "本文の試験", note,
                             MessageCharset::kUtf8);
    std::unique_ptr<MessageText> message =
        composer.Compose({{"", "hanako@example.jp"}}, clock);
    const std::string whole = message->ToString();
    ASSERT_NE(
        whole.find(std::string("Content-Transfer-Encoding: ") + c.encoding),
        std::string::npos)
        << name;
    auto transport = MakeSmtpTransport(options);
    ASSERT_FALSE(transport->Open().failed()) << name;
    SendResult sent = transport->SendText(
        {"taro@example.jp", {"hanako@example.jp"}}, *message);
    EXPECT_FALSE(sent.failure.failed())
        << name << ": " << sent.failure.description;
    EXPECT_FALSE(transport->Close().failed()) << name;
    std::string got;
    ASSERT_TRUE(get(i, &got)) << name;
    EXPECT_TRUE(SameBytes(got, whole)) << name;
  }
}

TEST(SmtpTransportBodyTest, DataCarriesEveryOctetOfEachEncoding) {
  TestSmtpServer server;
  ASSERT_TRUE(server.Start({})) << server.error();
  SendEach(
      Plain(server.port()),
      [&](std::size_t i, std::string* got) {
        std::vector<testing::ReceivedMessage> messages = server.Messages();
        if (messages.size() != i + 1) return false;
        *got = messages[i].content;
        return true;
      },
      "DATA");
}

TEST(SmtpTransportBodyTest, BdatCarriesEveryOctetOfEachEncoding) {
  RawSmtpServer server;
  ASSERT_TRUE(server.Start({"--pipelining", "--chunking"})) << server.error();
  SendEach(
      Plain(server.port()),
      [&](std::size_t i, std::string* got) {
        std::vector<std::string> messages = server.Messages();
        if (messages.size() != i + 1) return false;
        *got = messages[i];
        return true;
      },
      "BDAT");
  EXPECT_NE(server.Log().find("BDAT "), std::string::npos);
}

// A message that breaks off after `given` octets with an error, or gives
// `given` octets where it vouched for `said` of them.
class BrokenText final : public MessageText {
 public:
  BrokenText(std::size_t given, std::size_t said, bool fails)
      : given_(given), said_(said), fails_(fails) {}
  int WriteTo(const PieceWriter& write) const override {
    const std::string head = "Subject: x\r\n\r\n";
    std::string text = head + std::string(given_ - head.size(), 'a');
    for (std::size_t at = 76; at < text.size(); at += 78) {
      text.replace(at, 2, "\r\n");
    }
    if (int error = write(text)) return error;
    return fails_ ? EIO : 0;
  }
  std::size_t Size() const override { return said_; }
  bool CrLfSevenBit() const override { return true; }

 private:
  std::size_t given_, said_;
  bool fails_;
};

TEST(SmtpTransportBodyTest, AMessageThatBreaksOffOrGrowsIsNeverDelivered) {
  struct {
    const char* name;
    bool chunking;
    BrokenText text;
  } cases[] = {
      {"DATA, read fails mid-way", false, {300000, 600000, true}},
      {"BDAT, read fails mid-way", true, {300000, 600000, true}},
      {"BDAT, more octets than counted", true, {300000, 200000, false}},
      {"BDAT, fewer octets than counted", true, {300000, 400000, false}},
  };
  for (const auto& c : cases) {
    RawSmtpServer server;
    std::vector<std::string> options = {"--pipelining"};
    if (c.chunking) options.push_back("--chunking");
    ASSERT_TRUE(server.Start(options)) << c.name << ": " << server.error();
    auto transport = MakeSmtpTransport(Plain(server.port()));
    ASSERT_FALSE(transport->Open().failed()) << c.name;
    SendResult sent =
        transport->SendText({"taro@example.jp", {"hanako@example.jp"}}, c.text);
    EXPECT_TRUE(sent.failure.failed()) << c.name;
    ASSERT_EQ(sent.recipients.size(), 1u) << c.name;
    EXPECT_FALSE(sent.recipients[0].delivered()) << c.name;
    static_cast<void>(transport->Close());
    server.Stop();
    EXPECT_EQ(server.MessageCount(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace tavrin
