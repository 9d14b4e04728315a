// The SMTP transport against servers that break the protocol, one row a
// server script of tests/tools/raw_smtp_server.py: replies of a class the
// step does not take, replies too many or too few for what was pipelined,
// an answer before the body, a flood, replies that trickle, an AUTH line
// echoed back, and TLS below 1.2. A recipient counts
// as delivered only where the server answered the end of its whole body
// with 2xx; every other failure is temporary, so the message is kept.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "submit/mail_profile.h"
#include "submit/transport/transport.h"
#include "tests/support/raw_smtp_server.h"
#include "tests/support/test_smtp_server.h"
#include "tests/support/text.h"

namespace tavrin {
namespace {

using testing::Contains;
using testing::Count;
using testing::RawSmtpServer;
using Strings = std::vector<std::string>;

const std::string kMessage = "Subject: test\r\n\r\n一行目\r\n.\r\n二行目\r\n";
// What a PLAIN AUTH of taro with kPassword sends, and the password alone
// in base64, as a server could echo them.
const std::string kPassword = "S3cret-pw";
const std::string kPlainAuth = "AHRhcm8AUzNjcmV0LXB3";
const std::string kPasswordBase64 = "UzNjcmV0LXB3";

SmtpOptions Options(int port) {
  SmtpOptions o;
  o.url = "smtp://127.0.0.1:" + std::to_string(port);
  o.allow_plaintext = true;
  o.timeout = 2;
  o.data_timeout = 2;
  return o;
}

struct HostileCase {
  const char* name;
  Strings server;               // raw_smtp_server.py options
  std::vector<Strings> sends;   // the recipients of each Send, in order
  std::vector<bool> delivered;  // per Send: whether it must succeed
  Strings says, lacks;          // in every failure's description
  std::size_t stored;           // messages the server took whole
  Strings log_has, log_lacks;   // in what the server saw
  int connections = 1;
  bool look_ahead = false;  // each Send is told the envelope of the next
  std::string message = kMessage;
  bool auth = false;  // signs on as taro with kPassword (AUTH PLAIN)
  int data_timeout = 2;
};

const std::string kAuthEhlo = "EHLO=250-127.0.0.1\n250 AUTH PLAIN";
const Strings kOne = {"a@example.jp"};
const Strings kTwo = {"a@example.jp", "b@example.jp"};

bool HasAll(const std::string& log, const Strings& lines) {
  for (const std::string& line : lines) {
    if (!Contains(log, line)) return false;
  }
  return true;
}

void RunCase(const HostileCase& c) {
  SCOPED_TRACE(c.name);
  RawSmtpServer server;
  ASSERT_TRUE(server.Start(c.server)) << server.error();
  SmtpOptions options = Options(server.port());
  options.data_timeout = c.data_timeout;
  if (c.auth) {
    options.user = "taro";
    options.password_command = "printf '%s\\n' " + kPassword;
  }
  auto transport = MakeSmtpTransport(options);
  MailFailure open = transport->Open();
  ASSERT_FALSE(open.failed()) << open.description;
  for (std::size_t i = 0; i < c.sends.size(); ++i) {
    if (c.look_ahead && i + 1 < c.sends.size()) {
      transport->ExpectNext({"taro@example.jp", c.sends[i + 1]});
    }
    SendResult sent =
        transport->Send({"taro@example.jp", c.sends[i]}, c.message);
    const MailFailure& f = sent.failure;
    EXPECT_EQ(f.failed(), !c.delivered[i]) << i << ": " << f.description;
    if (!f.failed()) continue;
    EXPECT_EQ(f.kind, FailureKind::kTemporary) << i << ": " << f.description;
    // Every recipient waits for a later try: none was delivered, none was
    // refused on its own.
    ASSERT_EQ(sent.recipients.size(), c.sends[i].size()) << i;
    for (const RecipientResult& r : sent.recipients) {
      EXPECT_EQ(r.status, RecipientStatus::kWaiting)
          << i << ": " << r.address << ": " << r.failure.description;
    }
    for (const std::string& text : c.says) {
      EXPECT_TRUE(Contains(f.description, text)) << i << ": " << f.description;
    }
    for (const std::string& text : c.lacks) {
      EXPECT_FALSE(Contains(f.description, text)) << i << ": " << f.description;
    }
  }
  transport->Close();
  // What the server saw last (a connection closed in a body) may be logged
  // a moment after the client is done.
  for (int i = 0; i < 100 && !HasAll(server.Log(), c.log_has); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  server.Stop();
  EXPECT_EQ(server.Messages().size(), c.stored);
  const std::string log = server.Log();
  for (const std::string& line : c.log_has) {
    EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
  }
  for (const std::string& line : c.log_lacks) {
    EXPECT_FALSE(Contains(log, line)) << line << "\n" << log;
  }
  EXPECT_EQ(static_cast<int>(Count(log, "CONNECT")), c.connections) << log;
}

// Replies of a class the step does not take: the transaction fails, the
// connection is closed without QUIT (the server may be in the middle of a
// message), and nothing is reported delivered.
TEST(SmtpHostileServerTest, RepliesOutOfTurnDeliverNothing) {
  const HostileCase cases[] = {
      {"250 to DATA: no body goes",
       {"--reply", "DATA=250 2.0.0 OK"},
       {kOne},
       {false},
       {"DATA への応答が 250"},
       {},
       0,
       {"MAIL FROM", "RCPT TO", "DATA"},
       {"QUIT", "BODY-CUT"}},
      {"250 to DATA, pipelined",
       {"--pipelining", "--reply", "DATA=250 2.0.0 OK"},
       {kTwo},
       {false},
       {"DATA への応答が 250"},
       {},
       0,
       {"DATA"},
       {"QUIT"}},
      {"354 to MAIL",
       {"--reply", "MAIL=354 go ahead"},
       {kOne},
       {false},
       {"MAIL FROM への応答が 354"},
       {"354 go"},
       0,
       {"MAIL FROM"},
       {"RCPT", "QUIT"}},
      {"354 to RCPT, 250 to DATA (replies reordered)",
       {"--pipelining", "--reply", "RCPT=354 go ahead", "--reply",
        "DATA=250 2.0.0 OK"},
       {kOne},
       {false},
       {"RCPT TO への応答が 354"},
       {"354 go"},
       0,
       {"DATA"},
       {"QUIT"}},
      {"354 to the final dot: the outcome is unknown",
       {"--reply", ".=354 go ahead"},
       {kOne},
       {false},
       {"メッセージの終わりへの応答が 354", "届いたかどうかは不明", "二通届く"},
       {},
       0,
       {"DATA"},
       {"QUIT"}},
      {"354 to BDAT LAST",
       {"--chunking", "--pipelining", "--reply", ".=354 go ahead"},
       {kOne},
       {false},
       {"メッセージの終わりへの応答が 354"},
       {},
       0,
       {"BDAT"},
       {"QUIT"}},
  };
  for (const HostileCase& c : cases) {
    RunCase(c);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Several messages in flight (PIPELINING and CHUNKING, a window of 3 or 5):
// every message is written whole before the first reply is read, and each
// gets the result its own replies say. Once a reply is out of turn or the
// connection goes, no message still in flight counts as delivered.
TEST(SmtpHostileServerTest, MessagesInFlightGetTheirOwnResults) {
  const Strings kBdat = {"--pipelining", "--chunking"};
  auto with = [&](Strings more) {
    Strings all = kBdat;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct {
    const char* name;
    Strings server;
    int window;
    Strings to;                 // one message each
    std::vector<char> outcome;  // per message: 'd' delivered, 'r' refused
                                // for good, 't' temporary failure, '?'
                                // either 'd' or 't'
    int stored;  // -1: not asserted (the raw server keeps what a BDAT
                 // carried, even for no recipient)
  } cases[] = {
      {"all delivered",
       kBdat,
       5,
       {"a@x.jp", "b@x.jp", "c@x.jp", "d@x.jp", "e@x.jp"},
       {'d', 'd', 'd', 'd', 'd'},
       5},
      {"a refusal in the middle",
       with({"--rcpt", "c@x.jp=550 5.1.1 no such user"}),
       5,
       {"a@x.jp", "b@x.jp", "c@x.jp", "d@x.jp", "e@x.jp"},
       {'d', 'd', 'r', 'd', 'd'},
       -1},
      {"a reply out of turn with 3 in flight",
       with({"--reply", "RCPT=354 go ahead"}),
       3,
       {"a@x.jp", "b@x.jp", "c@x.jp"},
       {'t', 't', 't'},
       -1},
      {"354 to the first BDAT LAST with 3 in flight",
       with({"--reply", ".=354 go ahead"}),
       3,
       {"a@x.jp", "b@x.jp", "c@x.jp"},
       {'t', 't', 't'},
       -1},
      {"the connection closes mid-window",
       with({"--exit-after", "2"}),
       5,
       {"a@x.jp", "b@x.jp", "c@x.jp", "d@x.jp", "e@x.jp"},
       // The server's exit with messages 3 to 5 unread resets the
       // connection, which may take its last 250s with it: those messages
       // are then kept, never reported delivered.
       {'?', '?', 't', 't', 't'},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSmtpServer server;
    ASSERT_TRUE(server.Start(c.server)) << server.error();
    SmtpOptions options = Options(server.port());
    options.window = c.window;
    auto transport = MakeSmtpTransport(options);
    ASSERT_FALSE(transport->Open().failed());
    std::vector<SendResult> results(c.to.size());
    std::vector<int> calls(c.to.size(), 0);
    for (std::size_t i = 0; i < c.to.size(); ++i) {
      transport->SendQueued({"taro@example.jp", {c.to[i]}}, kMessage,
                            [&, i](SendResult r) {
                              results[i] = std::move(r);
                              ++calls[i];
                            });
    }
    transport->Settle();
    for (std::size_t i = 0; i < c.to.size(); ++i) {
      const MailFailure& f = results[i].failure;
      EXPECT_EQ(calls[i], 1) << i;
      // One result for the message's one recipient, as its own replies say.
      ASSERT_EQ(results[i].recipients.size(), 1u) << i;
      const RecipientResult& r = results[i].recipients[0];
      EXPECT_EQ(r.address, c.to[i]) << i;
      const char expected =
          c.outcome[i] == '?' ? (r.delivered() ? 'd' : 't') : c.outcome[i];
      switch (expected) {
        case 'd':
          EXPECT_EQ(r.status, RecipientStatus::kDelivered) << i;
          EXPECT_TRUE(Contains(r.reply, "250")) << i << ": " << r.reply;
          break;
        case 'r':
          EXPECT_EQ(r.status, RecipientStatus::kRefused) << i;
          break;
        default:
          EXPECT_EQ(r.status, RecipientStatus::kWaiting) << i;
          EXPECT_EQ(r.failure.kind, FailureKind::kTemporary)
              << i << ": " << r.failure.description;
          EXPECT_TRUE(r.reply.empty()) << i << ": " << r.reply;
      }
      if (c.outcome[i] == '?' && f.failed()) {
        EXPECT_EQ(f.kind, FailureKind::kTemporary)
            << i << ": " << f.description;
        continue;
      }
      switch (c.outcome[i]) {
        case '?':
        case 'd':
          EXPECT_FALSE(f.failed()) << i << ": " << f.description;
          break;
        case 'r':
          EXPECT_EQ(f.kind, FailureKind::kRecipient)
              << i << ": " << f.description;
          EXPECT_TRUE(Contains(f.description, "no such user")) << i;
          break;
        default:
          EXPECT_TRUE(f.failed()) << i;
          EXPECT_EQ(f.kind, FailureKind::kTemporary)
              << i << ": " << f.description;
      }
    }
    transport->Close();
    server.Stop();
    if (c.stored >= 0) {
      EXPECT_EQ(static_cast<int>(server.Messages().size()), c.stored);
    }
    const std::string log = server.Log();
    EXPECT_EQ(Count(log, "CONNECT"), 1u) << log;
    if (c.outcome.back() == 'd') {
      EXPECT_TRUE(Contains(log, "QUIT")) << log;
    }
  }
}

// A recipient put off with 452 in a message in flight goes into a
// transaction of its own once the messages behind it have their results;
// put off again, it is a temporary failure for that recipient alone.
TEST(SmtpHostileServerTest, A452InFlightIsCarriedOverAfterTheWindow) {
  RawSmtpServer server;
  ASSERT_TRUE(server.Start({"--pipelining", "--chunking", "--rcpt",
                            "b@x.jp=452 4.5.3 too many recipients"}))
      << server.error();
  SmtpOptions options = Options(server.port());
  auto transport = MakeSmtpTransport(options);
  ASSERT_FALSE(transport->Open().failed());
  const std::vector<Strings> sends = {
      {"a@x.jp", "b@x.jp"}, {"c@x.jp"}, {"d@x.jp"}};
  std::vector<SendResult> results(sends.size());
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < sends.size(); ++i) {
    transport->SendQueued({"taro@example.jp", sends[i]}, kMessage,
                          [&, i](SendResult r) {
                            results[i] = std::move(r);
                            order.push_back(i);
                          });
  }
  transport->Settle();
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_FALSE(results[1].failure.failed()) << results[1].failure.description;
  EXPECT_FALSE(results[2].failure.failed()) << results[2].failure.description;
  const SendResult& first = results[0];
  ASSERT_EQ(first.recipients.size(), 2u) << first.failure.description;
  EXPECT_EQ(first.recipients[0].address, "a@x.jp");
  EXPECT_TRUE(first.recipients[0].delivered());
  EXPECT_FALSE(first.recipients[0].reply.empty());
  EXPECT_EQ(first.recipients[1].address, "b@x.jp");
  EXPECT_EQ(first.recipients[1].status, RecipientStatus::kWaiting);
  EXPECT_EQ(first.recipients[1].failure.kind, FailureKind::kTemporary);
  EXPECT_EQ(first.NotDelivered().size(), 1u);
  transport->Close();
  server.Stop();
  EXPECT_EQ(Count(server.Log(), "RCPT TO:<b@x.jp>"), 2u) << server.Log();
  EXPECT_EQ(Count(server.Log(), "CONNECT"), 1u);
}

// Replies beyond or short of what was sent: the session ends, and what was
// in flight is not delivered; what had its answer already stays delivered.
TEST(SmtpHostileServerTest, RepliesTooManyOrTooFewEndTheSession) {
  const HostileCase cases[] = {
      // The first 250 answers the dot; the second answers nothing, so the
      // connection is given up and the next message takes a new one.
      {"a second 250 after the dot",
       {"--reply", ".=250 2.0.0 OK\n250 2.0.0 OK"},
       {kOne, {"b@example.jp"}},
       {true, true},
       {},
       {},
       2,
       {"RCPT TO:<b@example.jp>"},
       {"BODY-CUT", "QUIT"},
       2},
      // With the next envelope sent ahead, the extra 250 is taken for its
      // MAIL and every later reply shifts: DATA gets a 250, and the second
      // message is not sent.
      {"a second 250 after the dot, next envelope ahead",
       {"--pipelining", "--reply", ".=250 2.0.0 OK\n250 2.0.0 OK"},
       {kOne, {"b@example.jp"}},
       {true, false},
       {"DATA への応答が 250"},
       {},
       1,
       {"RCPT TO:<b@example.jp>"},
       {"QUIT"},
       1,
       true},
      {"an extra 250 to RCPT, pipelined",
       {"--pipelining", "--reply", "RCPT=250 2.1.5 OK\n250 2.1.5 OK"},
       {kOne},
       {false},
       {"DATA への応答が 250"},
       {},
       0,
       {"DATA"},
       {"QUIT"}},
      // An unanswered RCPT: DATA's 354 is taken for it, and no raw "354"
      // text stands for that recipient.
      {"one RCPT unanswered, pipelined",
       {"--pipelining", "--rcpt", "b@example.jp="},
       {kTwo},
       {false},
       {"RCPT TO への応答が 354"},
       {"End data"},
       0,
       {"RCPT TO:<b@example.jp>", "DATA"},
       {"QUIT"}},
      {"one RCPT unanswered, one command at a time",
       {"--rcpt", "b@example.jp="},
       {kTwo},
       {false},
       {"2 秒以内に応答しませんでした"},
       {"End data"},
       0,
       {"RCPT TO:<b@example.jp>"},
       {"DATA", "QUIT"}},
      // The final 250 comes with the 354, before any of the body: it is no
      // answer to the body, and the 554 that would follow is never read.
      {"a final 250 before the body",
       {"--reply", "DATA=354 go ahead\n250 2.0.0 OK", "--reply",
        ".=554 5.7.1 rejected"},
       {kTwo},
       {false},
       {"求めていない応答", "DATA"},
       {"554"},
       0,
       {"DATA", "BODY-CUT"},
       {"QUIT"}},
      {"a final 250 before the body, pipelined",
       {"--pipelining", "--reply", "DATA=354 go ahead\n250 2.0.0 OK", "--reply",
        ".=554 5.7.1 rejected"},
       {kTwo},
       {false},
       {"求めていない応答"},
       {"554"},
       0,
       {"BODY-CUT"},
       {"QUIT"}},
  };
  for (const HostileCase& c : cases) {
    RunCase(c);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A server that answers 354, never reads and sends without end costs at
// most the reply reader's limit: the send ends at once with its own text.
// The silence after the dot is waited for data_timeout, not timeout, and
// a message whose answer never came is said to be possibly there.
TEST(SmtpHostileServerTest, FloodsAndSilencesAreBounded) {
  const std::string big =
      "Subject: big\r\n\r\n" + std::string(8 << 20, 'x') + "\r\n";
  HostileCase flood = {"a flood after 354, 8 MB body",
                       {"--flood-after-data"},
                       {kOne},
                       {false},
                       {"読み切れない量"},
                       {},
                       0,
                       {"DATA"},
                       {"QUIT"}};
  flood.message = big;
  RunCase(flood);
  HostileCase silent = {
      "no answer to the final dot",
      {"--reply", ".="},
      {kOne},
      {false},
      {"応答がありませんでした", "届いたかどうかは不明", "二通届く"},
      {"確かめてください"},
      0,
      {"DATA"},
      {"QUIT"}};
  RunCase(silent);
  HostileCase slow = {"the dot answered after 3 s, data_timeout=10",
                      {"--stall-first", "3"},
                      {kOne},
                      {true},
                      {},
                      {},
                      1,
                      {"DATA", "QUIT"},
                      {}};
  slow.data_timeout = 10;
  RunCase(slow);
}

// A server that echoes the AUTH line: neither the password nor anything
// of its base64 forms reaches a failure's text.
TEST(SmtpHostileServerTest, EchoedCredentialsAreScrubbed) {
  HostileCase echo = {
      "AUTH PLAIN echoed in a reply to MAIL",
      {"--reply", kAuthEhlo, "--reply", "AUTH=235 2.7.0 OK", "--reply",
       "MAIL=451 4.3.0 you said: {auth}"},
      {kOne},
      {false},
      {"451 4.3.0 you said: AUTH PLAIN ***"},
      {kPassword, kPlainAuth, kPlainAuth.substr(0, 14), kPasswordBase64},
      0,
      {"AUTH PLAIN " + kPlainAuth},
      {}};
  echo.auth = true;
  RunCase(echo);

  struct {
    const char* name;
    std::string reply;
  } sign_on[] = {
      {"535 quoting the AUTH line", "AUTH=535 5.7.8 bad: {line}"},
      {"454 quoting the password", "AUTH=454 4.7.0 " + kPassword + " no"},
      {"535 quoting a piece of the base64",
       "AUTH=535 5.7.8 bad: " + kPlainAuth.substr(2, 14)},
  };
  for (const auto& c : sign_on) {
    SCOPED_TRACE(c.name);
    RawSmtpServer server;
    ASSERT_TRUE(server.Start({"--reply", kAuthEhlo, "--reply", c.reply}))
        << server.error();
    SmtpOptions options = Options(server.port());
    options.user = "taro";
    options.password_command = "printf '%s\\n' " + kPassword;
    MailFailure f = MakeSmtpTransport(options)->Open();
    EXPECT_TRUE(f.failed());
    EXPECT_TRUE(Contains(f.description, "***")) << f.description;
    for (const std::string& secret :
         {kPassword, kPlainAuth, kPlainAuth.substr(2, 14), kPasswordBase64}) {
      EXPECT_FALSE(Contains(f.description, secret)) << f.description;
    }
  }
}

// Sign-on against servers that say more than asked or trickle: the first
// fails at once, the others within timeout= whatever arrives in between.
TEST(SmtpHostileServerTest, SignOnIsStrictAndBoundedInTime) {
  struct {
    const char* name;
    Strings server;
    bool implicit_tls;
    const char* says;
    Strings log_lacks;
  } cases[] = {
      {"an unsolicited line after the greeting",
       {"--greeting", "220 127.0.0.1 ESMTP\n250 2.0.0 unasked"},
       false,
       "求めていない応答を送ってきました (接続への応答のあと)",
       {"EHLO", "MAIL"}},
      // 34 octets at one every 1.5 s would take 51 s.
      {"a greeting that trickles",
       {"--trickle", "1.5"},
       false,
       "2 秒以内に応答しませんでした",
       {"EHLO"}},
      // A TLS record of 16 KiB at one octet a second: hours.
      {"a TLS handshake that trickles",
       {"--tls-trickle", "1"},
       true,
       "2 秒以内に応答しませんでした",
       {"EHLO"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSmtpServer server;
    ASSERT_TRUE(server.Start(c.server)) << server.error();
    SmtpOptions options = Options(server.port());
    if (c.implicit_tls) {
      options.url = "smtps://127.0.0.1:" + std::to_string(server.port());
      options.allow_plaintext = false;
    }
    MailFailure f = MakeSmtpTransport(options)->Open();
    EXPECT_TRUE(f.failed());
    EXPECT_EQ(f.kind, FailureKind::kTemporary) << f.description;
    EXPECT_TRUE(Contains(f.description, c.says)) << f.description;
    server.Stop();
    for (const std::string& line : c.log_lacks) {
      EXPECT_FALSE(Contains(server.Log(), line)) << server.Log();
    }
  }
}

// Transactions of one recipient each: the first one's recipient refused,
// then the session breaks, or the second transaction fails as a whole. The
// other recipient is listed with that failure, never left to be read as
// delivered.
TEST(SmtpHostileServerTest, RecipientsNeverTriedAreNotDelivered) {
  struct {
    const char* name;
    Strings server;
    FailureKind kind;  // of the recipient never tried
  } cases[] = {
      {"the connection closed at DATA",
       {"--pipelining", "--rcpt", "a@example.jp=451 4.3.0 later", "--reply",
        "DATA=<close>"},
       FailureKind::kTemporary},
      {"the second's body refused",
       {"--pipelining", "--rcpt", "a@example.jp=550 5.1.1 no", "--reply",
        ".=554 5.6.0 rejected"},
       FailureKind::kPermanent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSmtpServer server;
    ASSERT_TRUE(server.Start(c.server)) << server.error();
    SmtpOptions options = Options(server.port());
    options.max_recipients = 1;
    auto transport = MakeSmtpTransport(options);
    ASSERT_FALSE(transport->Open().failed());
    SendResult sent = transport->Send({"taro@example.jp", kTwo}, kMessage);
    transport->Close();
    EXPECT_TRUE(sent.failure.failed());
    ASSERT_EQ(sent.recipients.size(), 2u) << sent.failure.description;
    EXPECT_NE(sent.recipients[0].status, RecipientStatus::kDelivered);
    // The recipient never tried is not taken for delivered: it has the
    // failure of the transaction that did not happen.
    EXPECT_EQ(sent.recipients[1].address, "b@example.jp");
    EXPECT_NE(sent.recipients[1].status, RecipientStatus::kDelivered);
    EXPECT_EQ(sent.recipients[1].failure.kind, c.kind)
        << sent.recipients[1].failure.description;
    EXPECT_TRUE(server.Messages().empty());
  }
}

// SIZE (RFC 1870): MAIL says how large the message is, and a message over
// the server's limit is not sent at all: a permanent failure of the whole
// message that names both sizes, no recipient refused. Against the raw
// server (what MAIL says) and aiosmtpd, which checks SIZE= itself.
TEST(SmtpHostileServerTest, SizeIsSaidAndAMessageOverItStaysHere) {
  const std::string big =
      "Subject: big\r\n\r\n" + std::string(5000, 'x') + "\r\n";
  const std::string big_size = std::to_string(big.size());
  RawSmtpServer raw;
  ASSERT_TRUE(raw.Start(
      {"--reply", "EHLO=250-127.0.0.1\n250-PIPELINING\n250 SIZE 4096"}))
      << raw.error();
  testing::TestSmtpServer library;
  ASSERT_TRUE(library.Start({"--size-limit", "4096"})) << library.error();
  for (int port : {raw.port(), library.port()}) {
    SCOPED_TRACE(port == raw.port() ? "raw server" : "aiosmtpd");
    auto transport = MakeSmtpTransport(Options(port));
    ASSERT_FALSE(transport->Open().failed());
    SendResult small = transport->Send({"taro@example.jp", kOne}, kMessage);
    EXPECT_FALSE(small.failure.failed()) << small.failure.description;
    SendResult over = transport->Send({"taro@example.jp", kTwo}, big);
    EXPECT_EQ(over.failure.number, 552) << over.failure.description;
    EXPECT_EQ(over.failure.kind, FailureKind::kPermanent);
    // The whole message is over the limit; no recipient has it, each with
    // the size's failure, not a refusal of its own.
    for (const RecipientResult& r : over.recipients) {
      EXPECT_NE(r.status, RecipientStatus::kDelivered) << r.address;
      EXPECT_EQ(r.failure.number, 552) << r.address;
    }
    EXPECT_TRUE(Contains(over.failure.description, "4096 バイト"))
        << over.failure.description;
    EXPECT_TRUE(Contains(over.failure.description, big_size + " バイト"))
        << over.failure.description;
    // The connection stays good for what fits.
    SendResult after = transport->Send({"taro@example.jp", kOne}, kMessage);
    EXPECT_FALSE(after.failure.failed()) << after.failure.description;
    transport->Close();
  }
  raw.Stop();
  const std::string log = raw.Log();
  EXPECT_EQ(Count(log, "MAIL FROM:<taro@example.jp> SIZE=" +
                           std::to_string(kMessage.size())),
            2u)
      << log;
  EXPECT_FALSE(Contains(log, "b@example.jp")) << log;
  EXPECT_EQ(raw.Messages().size(), 2u);
  EXPECT_EQ(library.Messages().size(), 2u);
}

// TLS 1.0 and 1.1 are refused (RFC 8996) with a text that says so, over
// STARTTLS and implicit TLS alike; 1.2 and 1.3 deliver.
TEST(SmtpHostileServerTest, TlsBelowOnePointTwoIsRefused) {
  const std::string& certs = testing::TestCertificates();
  ASSERT_FALSE(certs.empty());
  struct {
    const char* version;
    bool implicit_tls;
    bool opens;
  } cases[] = {
      {"1.0", true, false}, {"1.1", false, false}, {"1.1", true, false},
      {"1.2", false, true}, {"1.2", true, true},   {"1.3", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.implicit_tls ? " smtps" : ""));
    Strings options = {"--cert",    certs + "/server.pem",
                       "--key",     certs + "/server.key",
                       "--tls-max", c.version};
    if (c.implicit_tls) {
      options.push_back("--tls");
    } else {
      options.insert(options.end(), {"--starttls", "--reply",
                                     "STARTTLS=220 2.0.0 Ready to start TLS"});
    }
    RawSmtpServer server;
    ASSERT_TRUE(server.Start(options)) << server.error();
    SmtpOptions smtp = Options(server.port());
    smtp.allow_plaintext = false;
    smtp.ca_file = certs + "/ca.pem";
    // Not a test of time: a handshake on a loaded machine may take longer
    // than the hostile cases' two seconds.
    smtp.timeout = 20;
    if (c.implicit_tls) {
      smtp.url = "smtps://127.0.0.1:" + std::to_string(server.port());
    }
    auto transport = MakeSmtpTransport(smtp);
    MailFailure f = transport->Open();
    EXPECT_EQ(f.failed(), !c.opens) << f.description;
    if (!c.opens) {
      EXPECT_TRUE(Contains(f.description, "TLS 1.2 以上に対応していない"))
          << f.description;
      EXPECT_EQ(f.kind, FailureKind::kGeneral);
      // The server notes its side of the failed handshake when it sees our
      // alert or our close, which may come after Open returned: wait for it
      // (a loaded machine, a sanitizer build) before stopping the server.
      transport.reset();
      for (int i = 0; i < 100 && !Contains(server.Log(), "TLS-FAILED"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      server.Stop();
      EXPECT_TRUE(Contains(server.Log(), "TLS-FAILED")) << server.Log();
      continue;
    }
    SendResult sent = transport->Send({"taro@example.jp", kOne}, kMessage);
    EXPECT_FALSE(sent.failure.failed()) << sent.failure.description;
    transport->Close();
    EXPECT_EQ(server.Messages().size(), 1u);
  }
}

}  // namespace
}  // namespace tavrin
