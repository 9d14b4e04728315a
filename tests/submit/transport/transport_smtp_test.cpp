// The SMTP transport against the aiosmtpd test server on 127.0.0.1: TLS,
// authentication, per-recipient results, splitting, timeouts, lost and idle
// connections, and the exact bytes that arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "submit/mail_profile.h"
#include "submit/transport/transport.h"
#include "tests/support/files.h"
#include "tests/support/test_smtp_server.h"

namespace tavrin {
namespace {

using testing::ReceivedMessage;
using testing::TestSmtpServer;

// An empty path means there are no certificates to use, and SetUp turns that into a failure before
// a test body runs.
const std::string& CertDir() { return testing::TestCertificates(); }
std::string Cert(const std::string& name) { return CertDir() + "/" + name; }

std::vector<std::string> TlsOptions(const std::string& mode,
                                    const std::string& leaf = "server") {
  return {mode, "--cert", Cert(leaf + ".pem"), "--key", Cert(leaf + ".key")};
}

// The first list is taken by value, so a list shared by several table rows, such as account, is
// not changed by the append.
std::vector<std::string> Join(std::vector<std::string> a,
                              const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One count from the server's status file; -1 when it is not there.
int StatusCount(const TestSmtpServer& server, const std::string& key) {
  std::string status = server.Status();
  // The search is not anchored to the start of a line, so a key must not be the tail of another
  // name that comes earlier in the status text.
  std::size_t at = status.find(key + "=");
  if (at == std::string::npos) return -1;
  // Steps over the key and its "=". For "connections=2" that is 11 + 1 characters past the match,
  // and atoi then stops at the first character that is not a digit.
  return std::atoi(status.c_str() + at + key.size() + 1);
}

// Waits (at most 20 s) until the server has counted at least `want`.
bool WaitForCount(const TestSmtpServer& server, const std::string& key,
                  int want) {
  // The status is read again on each round. A count that is not there yet reads as -1, which is
  // below any wanted count of zero or more, so the loop just keeps waiting.
  for (int i = 0; i < 200; ++i) {
    // Compares with >= because the count may step past the wanted value between two polls.
    if (StatusCount(server, key) >= want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

enum class Scheme { kStartTls, kImplicitTls, kPlain };

// Reads the server's port, so the server must have been started before this is called. Tests
// change the returned profile afterwards to set up their special cases.
MailProfile Profile(const TestSmtpServer& server, Scheme scheme) {
  MailProfile p;
  p.transport = TransportKind::kSmtp;
  std::string port = std::to_string(server.port());
  switch (scheme) {
    case Scheme::kStartTls:
      p.smtp.url = "smtp://127.0.0.1:" + port;
      p.smtp.ca_file = Cert("ca.pem");
      break;
    case Scheme::kImplicitTls:
      p.smtp.url = "smtps://127.0.0.1:" + port;
      p.smtp.ca_file = Cert("ca.pem");
      break;
    case Scheme::kPlain:
      p.smtp.url = "smtp://127.0.0.1:" + port;
      // Without this permission Open fails against a server that offers no STARTTLS, as the "plain
      // text not allowed" row of the sign-on test shows.
      p.smtp.allow_plaintext = true;
      break;
  }
  // In seconds. Tests that wait for a timeout lower it, so that the client gives up well before
  // the server's 30-second stall ends.
  p.smtp.timeout = 5;
  return p;
}

// A Japanese message whose body has the lines that dot-stuffing must carry
// through unchanged.
const std::string kMessage =
    "From: taro@example.jp\r\n"
    "To: hanako@example.jp\r\n"
    "Subject: =?UTF-8?B?5Lya6K2w44Gu44GK55+l44KJ44Gb?=\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=UTF-8\r\n"
    "Content-Transfer-Encoding: 8bit\r\n"
    "\r\n"
    "花子さん\r\n"
    ".\r\n"
    "..\r\n"
    ".先頭のドット\r\n"
    "\r\n"
    "明日の会議は十時からです。\r\n";

// Every envelope made here has the same sender, the one the delivery test expects back as
// mail_from. The test for unsafe addresses builds its own envelopes where the sender must vary.
Envelope To(std::vector<std::string> recipients) {
  return {"taro@example.jp", std::move(recipients)};
}

// The addresses are distinct and in counting order, user0 up to count - 1, so a lost, repeated or
// reordered recipient shows up in a plain comparison of lists.
std::vector<std::string> Numbered(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back("user" + std::to_string(i) + "@example.jp");
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so server_ never carries counts or
// messages from one test to another. Tests that loop over a table start a local server per row for
// the same reason.
class SmtpTransportTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps GoogleTest from running the test body.
  void SetUp() override { ASSERT_FALSE(CertDir().empty()); }

  // Starts the server; a failure to start fails the test (no skipping).
  void StartServer(const std::vector<std::string>& options) {
    ASSERT_TRUE(server_.Start(options)) << server_.error();
  }

  TestSmtpServer server_;
};

// Runs the same two-recipient message through each connection type and compares what the server
// stored byte for byte. The last row mixes a lone LF, a lone CR and a CR LF: each must arrive as
// exactly one CR LF, and the line holding a single dot must survive as content instead of ending
// the message.
TEST_F(SmtpTransportTest, DeliversIntactOverEachKindOfConnection) {
  struct {
    const char* name;
    std::vector<std::string> options;
    Scheme scheme;
    std::string message;
    std::string expected;
  } cases[] = {
      {"STARTTLS", TlsOptions("--starttls"), Scheme::kStartTls, kMessage,
       kMessage},
      {"implicit TLS", TlsOptions("--tls"), Scheme::kImplicitTls, kMessage,
       kMessage},
      {"plain to loopback", {}, Scheme::kPlain, kMessage, kMessage},
      {"bare line ends become CR LF",
       {},
       Scheme::kPlain,
       "Subject: x\n\n一行目\r二行目\r\n.\n",
       "Subject: x\r\n\r\n一行目\r\n"
       "二行目\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    // A new server per row makes the connection count and the stored messages belong to that row
    // alone.
    TestSmtpServer server;
    ASSERT_TRUE(server.Start(c.options)) << c.name << ": " << server.error();
    auto transport = MakeSmtpTransport(Profile(server, c.scheme).smtp);
    MailFailure open = transport->Open();
    // A failed ASSERT leaves the whole test, so later rows do not run; the EXPECT lines below
    // record a failure and go on.
    ASSERT_FALSE(open.failed()) << c.name << ": " << open.description;
    SendResult sent = transport->Send(
        To({"hanako@example.jp", "jiro@example.jp"}), c.message);
    EXPECT_FALSE(sent.failure.failed())
        << c.name << ": " << sent.failure.description;
    EXPECT_TRUE(sent.NotDelivered().empty()) << c.name;
    EXPECT_FALSE(transport->Close().failed()) << c.name;

    std::vector<ReceivedMessage> got = server.Messages();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].content, c.expected) << c.name;
    EXPECT_EQ(got[0].mail_from, "taro@example.jp") << c.name;
    // Both recipients belong to one stored message, in the order given, so they shared a single
    // transaction.
    EXPECT_EQ(got[0].rcpt_tos, (std::vector<std::string>{"hanako@example.jp",
                                                         "jiro@example.jp"}))
        << c.name;
    EXPECT_EQ(StatusCount(server, "connections"), 1) << c.name;
    // The server counts the disconnect on its own side, possibly after Close has returned, so the
    // count is polled and not read once.
    EXPECT_TRUE(WaitForCount(server, "disconnects", 1)) << c.name;
  }
}

// Five separate Send calls between one Open and one Close must give five messages over a single
// connection, without a new sign-on for each.
TEST_F(SmtpTransportTest, PerRecipientMessagesShareOneConnection) {
  StartServer(TlsOptions("--starttls"));
  auto transport = MakeSmtpTransport(Profile(server_, Scheme::kStartTls).smtp);
  ASSERT_FALSE(transport->Open().failed());
  std::vector<std::string> recipients = Numbered(5);
  for (const auto& to : recipients) {
    SendResult sent = transport->Send(To({to}), kMessage);
    EXPECT_FALSE(sent.failure.failed())
        << to << ": " << sent.failure.description;
  }
  EXPECT_FALSE(transport->Close().failed());
  std::vector<ReceivedMessage> got = server_.Messages();
  // Must be fatal: the loop below uses the index of got to reach into recipients.
  ASSERT_EQ(got.size(), recipients.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].rcpt_tos, std::vector<std::string>{recipients[i]}) << i;
    EXPECT_EQ(got[i].content, kMessage) << i;
  }
  EXPECT_EQ(StatusCount(server_, "connections"), 1);
}

TEST_F(SmtpTransportTest, SignOnFailuresNameTheHostAndTheReply) {
  // One way for Open to fail. The number is either one of the mail_control_error values or the
  // server's own reply code, such as 421, and says is a piece of text that the description must
  // contain.
  struct Row {
    const char* name;
    std::vector<std::string> options;
    Scheme scheme;
    // A plain function pointer, so the lambdas in the table cannot capture anything; what they
    // need is written inside them.
    void (*tweak)(MailProfile*);
    long number;
    FailureKind kind;
    const char* says;
  };
  // The loop calls tweak for every row without a null check, so rows that change nothing still
  // need a function to call.
  auto none = [](MailProfile*) {};
  Row errors[] = {
      {"untrusted CA", TlsOptions("--starttls", "rogue"), Scheme::kStartTls,
       none, mail_control_error::kNetworkFailure, FailureKind::kGeneral,
       "証明書"},
      {"wrong host name", TlsOptions("--tls", "wrong-name"),
       Scheme::kImplicitTls, none, mail_control_error::kNetworkFailure,
       FailureKind::kGeneral, "証明書"},
      {"no CA file given", TlsOptions("--tls"), Scheme::kImplicitTls,
       [](MailProfile* p) { p->smtp.ca_file.clear(); },
       mail_control_error::kNetworkFailure, FailureKind::kGeneral, "証明書"},
      {"no STARTTLS offered",
       {},
       Scheme::kStartTls,
       none,
       mail_control_error::kNetworkFailure,
       FailureKind::kGeneral,
       "STARTTLS"},
      {"plain text not allowed",
       {},
       Scheme::kPlain,
       [](MailProfile* p) { p->smtp.allow_plaintext = false; },
       mail_control_error::kNetworkFailure,
       FailureKind::kGeneral,
       "STARTTLS"},
      // 0.0.0.0 is not a loopback name, yet could reach nothing off the
      // machine if the check were missing.
      {"plain text to a non-loopback host",
       {},
       Scheme::kPlain,
       [](MailProfile* p) { p->smtp.url = "smtp://0.0.0.0:1"; },
       mail_control_error::kFailure,
       FailureKind::kGeneral,
       "ループバック"},
      {"421 at connect",
       {"--greeting-421"},
       Scheme::kPlain,
       none,
       421,
       FailureKind::kTemporary,
       "421 4.3.2 Service not available"},
      {"silent server",
       {"--stall-greeting", "30"},
       Scheme::kPlain,
       [](MailProfile* p) { p->smtp.timeout = 2; },
       mail_control_error::kNetworkFailure,
       FailureKind::kTemporary,
       "2 秒以内に応答しませんでした"},
      {"not an SMTP URL",
       {},
       Scheme::kPlain,
       [](MailProfile* p) { p->smtp.url = "http://127.0.0.1:1/"; },
       mail_control_error::kFailure,
       FailureKind::kGeneral,
       "smtp://"},
      {"unreadable CA file", TlsOptions("--tls"), Scheme::kImplicitTls,
       [](MailProfile* p) { p->smtp.ca_file = "/nonexistent/ca.pem"; },
       mail_control_error::kFailure, FailureKind::kGeneral,
       "/nonexistent/ca.pem"},
      {"password command fails",
       Join(TlsOptions("--starttls"),
            {"--auth-user", "taro", "--auth-password", "pw"}),
       Scheme::kStartTls,
       [](MailProfile* p) {
         p->smtp.user = "taro";
         // The command prints the right password and then exits with 3. The exit status must win:
         // the output is not used, and the description gives the exit code.
         p->smtp.password_command = "echo pw; exit 3";
       },
       mail_control_error::kLoginFail, FailureKind::kGeneral, "終了コード 3"},
      {"password command prints nothing",
       Join(TlsOptions("--starttls"),
            {"--auth-user", "taro", "--auth-password", "pw"}),
       Scheme::kStartTls,
       [](MailProfile* p) {
         p->smtp.user = "taro";
         // The command succeeds but prints nothing, so a zero exit status alone must not count as
         // having a password.
         p->smtp.password_command = "true";
       },
       mail_control_error::kLoginFail, FailureKind::kGeneral,
       "何も出力しませんでした"},
      {"password command hangs",
       Join(TlsOptions("--starttls"),
            {"--auth-user", "taro", "--auth-password", "pw"}),
       Scheme::kStartTls,
       [](MailProfile* p) {
         p->smtp.user = "taro";
         p->smtp.timeout = 1;
         // The password would come after 30 seconds, far beyond the limit of 1. This shows that
         // the profile's timeout also bounds the password command, not just the network.
         p->smtp.password_command = "sleep 30; echo pw";
       },
       mail_control_error::kLoginFail, FailureKind::kGeneral,
       "1 秒以内に終わりませんでした"},
  };
  for (const auto& row : errors) {
    TestSmtpServer server;
    // The server is started even for rows whose URL is replaced or rejected, because Profile needs
    // a port, and so that the check for stored messages below can be made in every row.
    ASSERT_TRUE(server.Start(row.options))
        << row.name << ": " << server.error();
    MailProfile profile = Profile(server, row.scheme);
    // Runs after Profile has filled in the defaults and before the transport is made, so the row's
    // change is what the transport sees.
    row.tweak(&profile);
    auto transport = MakeSmtpTransport(profile.smtp);
    MailFailure f = transport->Open();
    EXPECT_TRUE(f.failed()) << row.name;
    EXPECT_EQ(f.number, row.number) << row.name << ": " << f.description;
    EXPECT_EQ(f.kind, row.kind) << row.name << ": " << f.description;
    EXPECT_NE(f.description.find(row.says), std::string::npos)
        << row.name << ": " << f.description;
    // After a failed Open, Send must report an invalid session. It must not try to sign on by
    // itself, or a message could go out over a connection that was just refused.
    SendResult sent = transport->Send(To({"hanako@example.jp"}), kMessage);
    EXPECT_EQ(sent.failure.number, mail_control_error::kInvalidSession)
        << row.name;
    EXPECT_TRUE(server.Messages().empty()) << row.name;
  }
}

// The failure has to carry the host and the server's reply, yet must not repeat the password that
// the command printed.
TEST_F(SmtpTransportTest, WrongPasswordIsRefusedWithoutShowingIt) {
  StartServer(Join(TlsOptions("--starttls"),
                   {"--auth-user", "taro", "--auth-password", "right-pw"}));
  MailProfile profile = Profile(server_, Scheme::kStartTls);
  profile.smtp.user = "taro";
  // The doubled backslash leaves \n for the shell's printf, so the command's output is the
  // password followed by a line end.
  profile.smtp.password_command = "printf 'Wr0ng-S3cret\\n'";
  auto transport = MakeSmtpTransport(profile.smtp);
  MailFailure f = transport->Open();
  // 535 is the server's own SMTP reply code for refused credentials, passed on as the failure
  // number in place of a mail_control_error value.
  EXPECT_EQ(f.number, 535) << f.description;
  EXPECT_NE(f.description.find("127.0.0.1"), std::string::npos)
      << f.description;
  EXPECT_NE(f.description.find("Authentication credentials invalid"),
            std::string::npos)
      << f.description;
  EXPECT_EQ(f.description.find("Wr0ng-S3cret"), std::string::npos);
  // Exactly one refusal is counted, so the rejected password was not offered a second time.
  EXPECT_EQ(StatusCount(server_, "auth_failed"), 1);
}

// Each row starts a server with one account and gets the credential from a shell command; sign-on
// succeeds only if the command's output was cut down to the exact password or token.
TEST_F(SmtpTransportTest, CredentialCommandsReachAuth) {
  const std::vector<std::string> account = {"--auth-user", "taro",
                                            "--auth-password", "p@ss w0rd"};
  struct {
    const char* name;
    std::vector<std::string> options;
    // The output ends at the first line break. In the "LOGIN only" row the command prints the
    // password, CR LF and a second line, so both the CR and everything after it have to be
    // dropped. Output without a line end is taken whole.
    std::string password_command;
    // A row fills in either this or the password command and leaves the other empty, which selects
    // between token and password sign-on.
    std::string token_command;
  } cases[] = {
      {"PLAIN", account, "printf 'p@ss w0rd\\n'", ""},
      {"LOGIN only", Join(account, {"--auth-mechanisms", "LOGIN"}),
       "printf 'p@ss w0rd\\r\\nsecond line\\n'", ""},
      {"no trailing newline, stderr passed through", account,
       "echo note >&2; printf 'p@ss w0rd'", ""},
      {"XOAUTH2 token", Join(account, {"--oauth-token", "ya29.t0ken"}), "",
       "echo ya29.t0ken"},
  };
  for (const auto& c : cases) {
    TestSmtpServer server;
    ASSERT_TRUE(server.Start(Join(TlsOptions("--starttls"), c.options)))
        << c.name << ": " << server.error();
    MailProfile profile = Profile(server, Scheme::kStartTls);
    profile.smtp.user = "taro";
    profile.smtp.password_command = c.password_command;
    profile.smtp.oauth2_token_command = c.token_command;
    auto transport = MakeSmtpTransport(profile.smtp);
    MailFailure f = transport->Open();
    ASSERT_FALSE(f.failed()) << c.name << ": " << f.description;
    SendResult sent = transport->Send(To({"hanako@example.jp"}), kMessage);
    EXPECT_FALSE(sent.failure.failed())
        << c.name << ": " << sent.failure.description;
    EXPECT_FALSE(transport->Close().failed()) << c.name;
    EXPECT_EQ(server.Messages().size(), 1u) << c.name;
    // One success and no failure means that the transport chose a mechanism that worked at the
    // first attempt, without falling back from a refused one.
    EXPECT_EQ(StatusCount(server, "auth_ok"), 1) << c.name;
    EXPECT_EQ(StatusCount(server, "auth_failed"), 0) << c.name;
  }
}

// Three sends share one session: some recipients refused, then all of them, then some again. A
// refusal must not stop delivery to the others or disturb the next send.
TEST_F(SmtpTransportTest, RefusedRecipientsAreListedAndTheRestDelivered) {
  StartServer({"--refuse", "nobody@example.jp", "--refuse", "gone@example.jp"});
  auto transport = MakeSmtpTransport(Profile(server_, Scheme::kPlain).smtp);
  ASSERT_FALSE(transport->Open().failed());

  SendResult mixed = transport->Send(
      To({"hanako@example.jp", "nobody@example.jp", "jiro@example.jp"}),
      kMessage);
  // The failure is set although two of the three recipients got the message. A caller must
  // therefore read NotDelivered() to learn who was left out, and not take failed() to mean that
  // nothing was sent.
  EXPECT_EQ(mixed.failure.number, 550);
  EXPECT_EQ(mixed.failure.kind, FailureKind::kRecipient);
  EXPECT_NE(mixed.failure.description.find("Recipient address rejected"),
            std::string::npos)
      << mixed.failure.description;
  ASSERT_EQ(mixed.NotDelivered().size(), 1u);
  EXPECT_EQ(mixed.NotDelivered()[0].address, "nobody@example.jp");
  EXPECT_EQ(mixed.NotDelivered()[0].failure.number, 550);
  EXPECT_EQ(mixed.NotDelivered()[0].failure.kind, FailureKind::kRecipient);

  SendResult none =
      transport->Send(To({"nobody@example.jp", "gone@example.jp"}), kMessage);
  EXPECT_EQ(none.failure.number, 550);
  // With every recipient refused there is no one to send to, so this call adds no message to the
  // server's list.
  EXPECT_EQ(none.NotDelivered().size(), 2u);

  // A transaction that delivered nothing leaves the session to be reset
  // (or the connection to be made again); the next one must still match
  // each reply to its recipient, not to an RSET, greeting or EHLO.
  SendResult after =
      transport->Send(To({"gone@example.jp", "hanako@example.jp"}), kMessage);
  EXPECT_EQ(after.failure.number, 550) << after.failure.description;
  ASSERT_EQ(after.NotDelivered().size(), 1u);
  EXPECT_EQ(after.NotDelivered()[0].address, "gone@example.jp");
  EXPECT_FALSE(transport->Close().failed());

  std::vector<ReceivedMessage> got = server_.Messages();
  // Three sends but two messages: got[0] comes from the first send and got[1] from the third.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rcpt_tos,
            (std::vector<std::string>{"hanako@example.jp", "jiro@example.jp"}));
  EXPECT_EQ(got[0].content, kMessage);
  EXPECT_EQ(got[1].rcpt_tos, std::vector<std::string>{"hanako@example.jp"});
}

// A recipient list longer than a limit is sent as several transactions on the same connection. In
// the "both limits" row the server's 30 is lower than the profile's 40, so 101 recipients go as 30
// + 30 + 30 + 11.
TEST_F(SmtpTransportTest, ManyRecipientsAreSplitOverTransactions) {
  struct {
    const char* name;
    std::vector<std::string> options;
    // In the first row this is 200, above the 150 recipients, so the split has to come from the
    // server refusing more than 100. In the second row the server has no limit option and the
    // profile alone causes it.
    int profile_max;
    int recipients;
    std::vector<std::size_t> batches;
  } cases[] = {
      {"452 after 100", {"--max-rcpt", "100"}, 200, 150, {100, 50}},
      {"profile limit 100", {}, 100, 150, {100, 50}},
      {"both limits", {"--max-rcpt", "30"}, 40, 101, {30, 30, 30, 11}},
  };
  for (const auto& c : cases) {
    TestSmtpServer server;
    ASSERT_TRUE(server.Start(c.options)) << c.name << ": " << server.error();
    MailProfile profile = Profile(server, Scheme::kPlain);
    profile.smtp.max_recipients = c.profile_max;
    auto transport = MakeSmtpTransport(profile.smtp);
    ASSERT_FALSE(transport->Open().failed()) << c.name;
    std::vector<std::string> recipients = Numbered(c.recipients);
    SendResult sent = transport->Send(To(recipients), kMessage);
    // Recipients turned away by the server's limit are sent in a later transaction, so the limit
    // must not show up as a failure.
    EXPECT_FALSE(sent.failure.failed())
        << c.name << ": " << sent.failure.description;
    EXPECT_TRUE(sent.NotDelivered().empty()) << c.name;

    std::vector<ReceivedMessage> got = server.Messages();
    ASSERT_EQ(got.size(), c.batches.size()) << c.name;
    std::vector<std::string> all;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].rcpt_tos.size(), c.batches[i]) << c.name << " " << i;
      EXPECT_EQ(got[i].content, kMessage) << c.name << " " << i;
      all.insert(all.end(), got[i].rcpt_tos.begin(), got[i].rcpt_tos.end());
    }
    // Joined in order of arrival, the batches must equal the original list, so no recipient was
    // dropped, repeated or moved at a batch boundary.
    EXPECT_EQ(all, recipients) << c.name;
    EXPECT_EQ(StatusCount(server, "connections"), 1) << c.name;
  }
}

// Covers failures after the recipients were accepted: a refusal once the data has ended, a
// connection lost during the data, and a server that goes silent after it.
TEST_F(SmtpTransportTest, TransactionFailuresKeepTheServersReply) {
  // 16 MiB, so that the client still has plenty to send when the server drops the connection in
  // the middle of the data.
  const std::string big(16 * 1024 * 1024, 'x');
  const std::string huge = "Subject: big\r\n\r\n" + big + "\r\n";
  struct {
    const char* name;
    std::vector<std::string> options;
    // A reference, so that the 16 MiB message is not copied into the table. The strings it refers
    // to must outlive the table, which kMessage and huge do.
    const std::string& message;
    long number;
    FailureKind kind;
    const char* says;
    // How many messages the server must hold afterwards. It is 1 only for the unanswered final
    // dot, where Send fails although the message was stored.
    std::size_t stored;
  } cases[] = {
      {"451 at end of data",
       {"--data-reply", "451 4.3.0 Try again later"},
       kMessage,
       451,
       FailureKind::kTemporary,
       "451 4.3.0 Try again later",
       0},
      {"554 at end of data",
       {"--data-reply", "554 5.6.0 Message rejected"},
       kMessage,
       554,
       FailureKind::kPermanent,
       "554 5.6.0 Message rejected",
       0},
      {"connection dropped during data",
       {"--drop-in-data"},
       huge,
       mail_control_error::kNetworkFailure,
       FailureKind::kTemporary,
       "127.0.0.1 との接続が切れました",
       0},
      // The server has the message but never says so: the outcome is
      // unknown, which is not the same as not delivered.
      {"no answer to the final dot",
       {"--stall-after-data", "30"},
       kMessage,
       mail_control_error::kNetworkFailure,
       FailureKind::kTemporary,
       "不明",
       1},
  };
  for (const auto& c : cases) {
    TestSmtpServer server;
    ASSERT_TRUE(server.Start(c.options)) << c.name << ": " << server.error();
    MailProfile profile = Profile(server, Scheme::kPlain);
    profile.smtp.timeout = 2;
    // Set along with the general timeout so that waits around the message data are short too. Both
    // are far below the server's 30-second stall, so the client is the one that gives up.
    profile.smtp.data_timeout = 2;
    auto transport = MakeSmtpTransport(profile.smtp);
    ASSERT_FALSE(transport->Open().failed()) << c.name;
    SendResult sent = transport->Send(To({"hanako@example.jp"}), c.message);
    EXPECT_EQ(sent.failure.number, c.number)
        << c.name << ": " << sent.failure.description;
    EXPECT_EQ(sent.failure.kind, c.kind) << c.name;
    EXPECT_NE(sent.failure.description.find(c.says), std::string::npos)
        << c.name << ": " << sent.failure.description;
    // In the row with no final answer a count of exactly 1 also shows that the transport did not
    // send the message again, which could have delivered it twice.
    EXPECT_EQ(server.Messages().size(), c.stored) << c.name;
    // The result is not checked, because in some rows the connection is already lost by now.
    transport->Close();
  }
}

// The server closes the connection after one idle second. The next Send has to notice this,
// connect again and deliver, without the caller having to call Open.
TEST_F(SmtpTransportTest, ReconnectsOnceAfterTheServerClosedAnIdleConnection) {
  StartServer({"--idle-timeout", "1", "--refuse", "gone@example.jp"});
  auto transport = MakeSmtpTransport(Profile(server_, Scheme::kPlain).smtp);
  ASSERT_FALSE(transport->Open().failed());
  SendResult first = transport->Send(To({"hanako@example.jp"}), kMessage);
  EXPECT_FALSE(first.failure.failed()) << first.failure.description;
  // The second Send must not start before the server has hung up; otherwise it could still use the
  // first connection, and the test would not exercise the reconnect.
  ASSERT_TRUE(WaitForCount(server_, "disconnects", 1));

  SendResult second =
      transport->Send(To({"jiro@example.jp", "gone@example.jp"}), kMessage);
  // The result must be the 550 for the refused recipient and not a network failure, and it must be
  // tied to the right address even though a new greeting and sign-on came first.
  EXPECT_EQ(second.failure.number, 550) << second.failure.description;
  ASSERT_EQ(second.NotDelivered().size(), 1u);
  EXPECT_EQ(second.NotDelivered()[0].address, "gone@example.jp");
  EXPECT_FALSE(transport->Close().failed());
  EXPECT_EQ(server_.Messages().size(), 2u);
  // One connection from Open and one from the reconnect. Together with the two stored messages,
  // this shows that nothing was retried beyond that.
  EXPECT_EQ(StatusCount(server_, "connections"), 2);
}

// Addresses that could end a command early or add one must be refused by Send itself, while the
// open session stays usable.
TEST_F(SmtpTransportTest, UnsafeAddressesNeverReachACommand) {
  StartServer({});
  auto transport = MakeSmtpTransport(Profile(server_, Scheme::kPlain).smtp);
  ASSERT_FALSE(transport->Open().failed());
  struct {
    const char* name;
    std::string from;
    // The loop puts this address after a valid one, so the row also tests that one bad recipient
    // stops the whole Send.
    std::string to;
    // A bad recipient and a bad sender give different numbers, so the caller can tell which side
    // of the envelope was refused.
    long number;
  } errors[] = {
      {"CR LF in recipient", "taro@example.jp", "a@example.jp\r\nRSET",
       mail_control_error::kInvalidRecipient},
      {"LF in recipient", "taro@example.jp", "a@example.jp\nDATA",
       mail_control_error::kInvalidRecipient},
      {"space", "taro@example.jp", "a b@example.jp",
       mail_control_error::kInvalidRecipient},
      {"angle brackets", "taro@example.jp", "<a@example.jp>",
       mail_control_error::kInvalidRecipient},
      {"closing bracket", "taro@example.jp", "a@example.jp> NOTIFY=NEVER",
       mail_control_error::kInvalidRecipient},
      {"non-ASCII", "taro@example.jp", "山田@example.jp",
       mail_control_error::kInvalidRecipient},
      {"empty", "taro@example.jp", "", mail_control_error::kInvalidRecipient},
      {"sender with CR LF", "taro@example.jp\r\nRSET", "a@example.jp",
       mail_control_error::kFailure},
  };
  for (const auto& e : errors) {
    SendResult sent =
        transport->Send({e.from, {"hanako@example.jp", e.to}}, kMessage);
    EXPECT_EQ(sent.failure.number, e.number) << e.name;
  }
  // Sent on the same transport after all the refusals, to show that none of them broke the
  // session.
  SendResult good = transport->Send(To({"hanako@example.jp"}), kMessage);
  EXPECT_FALSE(good.failure.failed()) << good.failure.description;
  // A leading "-" means nothing inside "RCPT TO:<...>": only the sendmail
  // transport, where addresses become arguments, refuses it.
  SendResult dash = transport->Send(To({"-oQ@example.jp"}), kMessage);
  EXPECT_FALSE(dash.failure.failed()) << dash.failure.description;
  EXPECT_FALSE(transport->Close().failed());
  // Only the two sends after the loop were stored. The valid recipient in each refused envelope
  // got nothing, so the refusal covers the whole envelope.
  ASSERT_EQ(server_.Messages().size(), 2u);
  EXPECT_EQ(StatusCount(server_, "connections"), 1);
}

}  // namespace
}  // namespace tavrin
