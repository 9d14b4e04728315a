// The SMTP client under the transport: the reply reader and the body's
// wire form on their own, then PIPELINING against Postfix's smtp-sink,
// CHUNKING and the attacks against the raw server, and certificates against
// the aiosmtpd server, all on 127.0.0.1.
#include "submit/smtp/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "submit/mail_profile.h"
#include "submit/smtp/reply.h"
#include "submit/smtp/url.h"
#include "submit/transport/transport.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/port_process.h"
#include "tests/support/proxy_trap.h"
#include "tests/support/raw_smtp_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_smtp_server.h"
#include "tests/support/text.h"

namespace tavrin {
namespace {

using testing::Count;

using testing::LatencyProxy;
using testing::RawSmtpServer;
using testing::SmtpSink;
using testing::TestSmtpServer;

std::vector<std::string> Numbered(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back("user" + std::to_string(i) + "@example.jp");
  }
  return out;
}

MailProfile PlainProfile(int port) {
  MailProfile p;
  p.transport = TransportKind::kSmtp;
  p.smtp.url = "smtp://127.0.0.1:" + std::to_string(port);
  p.smtp.allow_plaintext = true;
  p.smtp.timeout = 5;
  return p;
}

const std::string kBody =
    "Subject: test\r\n\r\n一行目\r\n.\r\n..two\r\n.leading\r\nlast\r\n";
const std::string kStuffed =
    "Subject: test\r\n\r\n一行目\r\n..\r\n...two\r\n..leading\r\nlast\r\n";

// ---------------------------------------------------------------------------
// The reply reader.

std::vector<SmtpReply> ReadAll(const std::string& bytes,
                               SmtpReplyReader::Status* end) {
  SmtpReplyReader reader;
  std::vector<SmtpReply> out;
  if (!reader.Append(bytes)) {
    *end = SmtpReplyReader::Status::kMalformed;
    return out;
  }
  SmtpReply reply;
  while ((*end = reader.Next(&reply)) == SmtpReplyReader::Status::kReply) {
    out.push_back(reply);
  }
  return out;
}

TEST(SmtpReplyReaderTest, ReadsWholeRepliesAndRejectsWhatIsNotSmtp) {
  using S = SmtpReplyReader::Status;
  struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> quoted;  // the replies read, Quoted()
    S end;
  } cases[] = {
      {"one line", "250 OK\r\n", {"250 OK"}, S::kNeedMore},
      {"multi-line",
       "250-a\r\n250-b\r\n250 c\r\n",
       {"250 a b c"},
       S::kNeedMore},
      {"two pipelined",
       "250 a\r\n354 go\r\n",
       {"250 a", "354 go"},
       S::kNeedMore},
      {"LF alone ends a line", "250 a\n", {"250 a"}, S::kNeedMore},
      {"code alone", "250\r\n", {"250"}, S::kNeedMore},
      {"unfinished", "250-a\r\n250 b", {}, S::kNeedMore},
      {"control characters kept out",
       "550 a\x1b[2Jb\r\n",
       {"550 a?[2Jb"},
       S::kNeedMore},
      {"no code", "hello\r\n", {}, S::kMalformed},
      {"impossible code", "999 what\r\n", {}, S::kMalformed},
      {"1xx is no SMTP reply", "199 x\r\n", {}, S::kMalformed},
      {"cut code", "25\r\n", {}, S::kMalformed},
      {"codes differ", "250-a\r\n251 b\r\n", {}, S::kMalformed},
      {"bad separator", "250xa\r\n", {}, S::kMalformed},
      {"line too long",
       "250 " + std::string(kMaxReplyLine, 'x') + "\r\n",
       {},
       S::kMalformed},
      {"line without end too long",
       "250 " + std::string(kMaxReplyLine, 'x'),
       {},
       S::kMalformed},
  };
  for (const auto& c : cases) {
    S end;
    std::vector<SmtpReply> got = ReadAll(c.bytes, &end);
    std::vector<std::string> quoted;
    for (const auto& r : got) quoted.push_back(r.Quoted());
    EXPECT_EQ(quoted, c.quoted) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
  }
  std::string many;
  for (std::size_t i = 0; i <= kMaxReplyLines; ++i) many += "250-x\r\n";
  S end;
  EXPECT_TRUE(ReadAll(many + "250 x\r\n", &end).empty());
  EXPECT_EQ(end, S::kMalformed) << "too many lines";
}

TEST(SmtpReplyReaderTest, KeepsEnhancedCodesAndCapabilityLines) {
  using S = SmtpReplyReader::Status;
  S end;
  std::vector<SmtpReply> got = ReadAll(
      "451 4.3.0 Try again\r\n250-host\r\n250-PIPELINING\r\n250 AUTH PLAIN\r\n"
      "550 4.1.1 class differs\r\n",
      &end);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].enhanced, "4.3.0");
  EXPECT_EQ(got[1].lines,
            (std::vector<std::string>{"host", "PIPELINING", "AUTH PLAIN"}));
  EXPECT_EQ(got[2].enhanced, "");
}

TEST(SmtpReplyReaderTest, CountsTheWholeRepliesItHolds) {
  struct {
    const char* name;
    std::string bytes;
    std::size_t whole;
  } cases[] = {
      {"none", "", 0},
      {"one", "250 OK\r\n", 1},
      {"multi-line counts once", "250-a\r\n250-b\r\n250 c\r\n", 1},
      {"two and a piece", "250 a\r\n354 go\r\n250-x\r\n25", 2},
      {"code alone", "250\r\n", 1},
  };
  for (const auto& c : cases) {
    SmtpReplyReader reader;
    ASSERT_TRUE(reader.Append(c.bytes)) << c.name;
    EXPECT_EQ(reader.WholeReplies(), c.whole) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The body on the wire, and URLs.

TEST(SmtpWireTest, OnlyCrLfAndStuffedDotsReachTheWire) {
  struct {
    const char* name;
    std::string body;
    std::string data;  // after DATA, with the end-of-data line
  } cases[] = {
      {"dot lines", kBody, kStuffed + ".\r\n"},
      {"bare LF dot LF", "a\n.\nMAIL FROM:<evil@x>\n",
       "a\r\n..\r\nMAIL FROM:<evil@x>\r\n.\r\n"},
      {"bare CR dot CR", "a\r.\rb", "a\r\n..\r\nb\r\n.\r\n"},
      {"CR LF dot LF", "a\r\n.\nb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
      {"LF dot CR LF", "a\n.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {"dot first", ".\r\n", "..\r\n.\r\n"},
      {"empty", "", ".\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DotStuffed(c.body), c.data) << c.name;
  }
  EXPECT_EQ(WithCrLf("a\nb\rc\r\n"), "a\r\nb\r\nc\r\n");
}

TEST(SmtpUrlTest, ParsesAndNeverShowsUserInfo) {
  SmtpUrl url;
  ASSERT_TRUE(ParseSmtpUrl("SMTPS://[::1]:4650/x", &url));
  EXPECT_EQ(url.scheme, "smtps");
  EXPECT_EQ(url.host, "::1");
  EXPECT_EQ(url.port, "4650");
  ASSERT_TRUE(ParseSmtpUrl("smtp://mail.example.jp", &url));
  EXPECT_EQ(url.port, "25");
  EXPECT_FALSE(ParseSmtpUrl("smtp://host:99999", &url));
  EXPECT_FALSE(ParseSmtpUrl("host:25", &url));
  EXPECT_EQ(UrlForDisplay("smtp://taro:pw@host:587/x"), "smtp://host:587/x");
  EXPECT_EQ(UrlForDisplay("smpt://taro:p@ss@host"), "smpt://host");
  EXPECT_EQ(UrlForDisplay("taro:pw@host"), "host");

  struct {
    const char* url;
    const char* shown;
  } errors[] = {
      {"smtp://taro:pw@127.0.0.1:1", "smtp://127.0.0.1:1"},
      {"smpt://taro:pw@127.0.0.1:1", "smpt://127.0.0.1:1"},
  };
  for (const auto& e : errors) {
    MailProfile p = PlainProfile(1);
    p.smtp.url = e.url;
    MailFailure f = MakeSmtpTransport(p.smtp)->Open();
    EXPECT_TRUE(f.failed()) << e.url;
    EXPECT_NE(f.description.find(e.shown), std::string::npos) << f.description;
    EXPECT_EQ(f.description.find("pw"), std::string::npos) << f.description;
    EXPECT_EQ(f.description.find("taro"), std::string::npos) << f.description;
  }
}

// ---------------------------------------------------------------------------
// PIPELINING and CHUNKING: round trips counted by a relay between the
// transport and the server (each time the client speaks after it has heard).

TEST(SmtpPipeliningTest, SmtpSinkGetsEachTransactionInOneRoundTrip) {
  struct {
    const char* name;
    int recipients;
    bool each;  // one message per recipient
    int max_recipients;
    int turns;  // EHLO, the transactions, QUIT
    std::size_t messages;
  } cases[] = {
      // Three transactions of at most 100: the second and third envelopes
      // go out with the end of the body before them.
      {"250 recipients in one message", 250, false, 100, 1 + 4 + 1, 3},
      // By default the server's limit decides: one transaction.
      {"250 recipients, default batch", 250, false, 0, 1 + 2 + 1, 1},
      // Per message: the envelope, then the body.
      {"5 messages", 5, true, 0, 1 + 2 * 5 + 1, 5},
  };
  for (const auto& c : cases) {
    SmtpSink sink;
    ASSERT_TRUE(sink.Start()) << sink.error();
    LatencyProxy proxy;
    ASSERT_TRUE(proxy.Start(sink.port())) << proxy.error();
    MailProfile profile = PlainProfile(proxy.port());
    if (c.max_recipients > 0) profile.smtp.max_recipients = c.max_recipients;
    auto transport = MakeSmtpTransport(profile.smtp);
    MailFailure open = transport->Open();
    ASSERT_FALSE(open.failed()) << c.name << ": " << open.description;
    std::vector<std::string> to = Numbered(c.recipients);
    if (c.each) {
      for (const auto& one : to) {
        SendResult sent = transport->Send({"taro@example.jp", {one}}, kBody);
        EXPECT_FALSE(sent.failure.failed()) << sent.failure.description;
      }
    } else {
      SendResult sent = transport->Send({"taro@example.jp", to}, kBody);
      EXPECT_FALSE(sent.failure.failed()) << sent.failure.description;
    }
    EXPECT_FALSE(transport->Close().failed()) << c.name;
    sink.Stop();  // flushes the dump
    std::string dump = sink.Dump();
    EXPECT_EQ(Count(dump, "X-Mail-Args: <taro@example.jp>"), c.messages)
        << c.name;
    EXPECT_EQ(Count(dump, "X-Rcpt-Args: <"), to.size()) << c.name;
    // smtp-sink takes the stuffed dots off again and writes LF line ends.
    EXPECT_EQ(Count(dump, "\n\n一行目\n.\n..two\n.leading\nlast\n"), c.messages)
        << c.name << "\n"
        << dump.substr(0, 600);
    EXPECT_EQ(proxy.Count("connections"), 1) << c.name;
    EXPECT_EQ(proxy.Count("client_turns"), c.turns) << c.name;
  }
}

// In per-recipient mode the next message's envelope goes out with the end
// of the body before it, so each message after the first costs one round
// trip: the whole program, five recipients, smtp-sink behind the relay.
TEST(SmtpPipeliningTest, PerRecipientRunOverlapsEachEnvelopeWithTheBodyBefore) {
  SmtpSink sink;
  ASSERT_TRUE(sink.Start()) << sink.error();
  LatencyProxy proxy;
  ASSERT_TRUE(proxy.Start(sink.port())) << proxy.error();
  testing::TavrinFolders f = testing::MakeTavrinFolders("lookahead");
  ASSERT_FALSE(f.folder.empty());
  testing::WriteFile(f.config + "/tavrin/mailprofile.ini",
                     "[Mail]\ntransport=smtp\nfrom=taro@example.jp\n[SMTP]\n"
                     "url=smtp://127.0.0.1:" +
                         std::to_string(proxy.port()) +
                         "\nallow_plaintext=1\ntimeout=10\n");
  const std::string mail = f.folder + "/mail.txt";
  testing::WriteFile(mail,
                     "TO: a@example.jp; b@example.jp; c@example.jp; "
                     "d@example.jp; e@example.jp\nSUB: test\n本文\n.\n");
  testing::ProcessResult run = testing::RunTavrin(f, {mail, "/e"});
  EXPECT_EQ(run.status, 0) << run.err;
  sink.Stop();
  std::string dump = sink.Dump();
  EXPECT_EQ(Count(dump, "X-Mail-Args: <taro@example.jp>"), 5u) << dump;
  for (const char* to : {"a", "b", "c", "d", "e"}) {
    EXPECT_EQ(Count(dump, std::string("X-Rcpt-Args: <") + to + "@example.jp>"),
              1u)
        << to;
  }
  // EHLO, the first envelope, five bodies (four with the next envelope).
  // The last body leaves nothing open, so the run ends with QUIT.
  EXPECT_EQ(proxy.Count("client_turns"), 1 + 1 + 5 + 1);
  EXPECT_EQ(proxy.Count("connections"), 1);
}

// An envelope sent ahead for a message that does not come next is never
// delivered: the connection is closed under its open DATA.
TEST(SmtpPipeliningTest, EnvelopeSentAheadForAnotherMessageDeliversNothing) {
  struct {
    const char* name;
    bool close_instead;  // Close after A, or send C instead of B
    std::size_t messages;
    int connections;
  } cases[] = {
      {"another message follows", false, 2, 2},
      {"the run ends", true, 1, 1},
  };
  for (const auto& c : cases) {
    SmtpSink sink;
    ASSERT_TRUE(sink.Start()) << sink.error();
    LatencyProxy proxy;
    ASSERT_TRUE(proxy.Start(sink.port())) << proxy.error();
    auto transport = MakeSmtpTransport(PlainProfile(proxy.port()).smtp);
    ASSERT_TRUE(transport->TakesNextEnvelope());
    ASSERT_FALSE(transport->Open().failed()) << c.name;
    transport->ExpectNext({"taro@example.jp", {"b@example.jp"}});
    SendResult a =
        transport->Send({"taro@example.jp", {"a@example.jp"}}, kBody);
    EXPECT_FALSE(a.failure.failed()) << c.name << ": " << a.failure.description;
    if (!c.close_instead) {
      SendResult other =
          transport->Send({"taro@example.jp", {"c@example.jp"}}, kBody);
      EXPECT_FALSE(other.failure.failed())
          << c.name << ": " << other.failure.description;
    }
    EXPECT_FALSE(transport->Close().failed()) << c.name;
    sink.Stop();
    std::string dump = sink.Dump();
    EXPECT_EQ(Count(dump, "X-Mail-Args:"), c.messages) << c.name << dump;
    EXPECT_EQ(Count(dump, "<b@example.jp>"), 0u) << c.name << dump;
    EXPECT_EQ(proxy.Count("connections"), c.connections) << c.name;
  }
}

// The server dies right after the first message, with the second one's
// envelope already sent ahead: that envelope got no reply, so nothing of
// the second message was taken, and it fails without being sent twice.
TEST(SmtpPipeliningTest, ServerDyingUnderAnEnvelopeSentAheadSendsNothingTwice) {
  RawSmtpServer server;
  ASSERT_TRUE(server.Start({"--pipelining", "--exit-after", "1"}))
      << server.error();
  auto transport = MakeSmtpTransport(PlainProfile(server.port()).smtp);
  ASSERT_FALSE(transport->Open().failed());
  transport->ExpectNext({"taro@example.jp", {"b@example.jp"}});
  SendResult a = transport->Send({"taro@example.jp", {"a@example.jp"}}, kBody);
  EXPECT_FALSE(a.failure.failed()) << a.failure.description;
  SendResult b = transport->Send({"taro@example.jp", {"b@example.jp"}}, kBody);
  EXPECT_EQ(b.failure.number, mail_control_error::kNetworkFailure)
      << b.failure.description;
  EXPECT_EQ(b.failure.kind, FailureKind::kTemporary) << b.failure.description;
  // Whether the one new connection is refused or cut depends on how fast
  // the dying server goes; either way the message is not delivered.
  EXPECT_NE(b.failure.description.find("127.0.0.1"), std::string::npos);
  EXPECT_FALSE(transport->Close().failed());
  EXPECT_EQ(server.Messages().size(), 1u);
}

TEST(SmtpPipeliningTest, ChunkingSendsEnvelopeAndBodyInOneWrite) {
  RawSmtpServer server;
  ASSERT_TRUE(server.Start({"--pipelining", "--chunking"})) << server.error();
  LatencyProxy proxy;
  ASSERT_TRUE(proxy.Start(server.port())) << proxy.error();
  MailProfile profile = PlainProfile(proxy.port());
  profile.smtp.max_recipients = 100;
  auto transport = MakeSmtpTransport(profile.smtp);
  ASSERT_FALSE(transport->Open().failed());
  const std::string smuggler = "a\n.\nMAIL FROM:<evil@x>\r\n.\r\nRSET\r\n";
  for (int i = 0; i < 3; ++i) {
    SendResult sent =
        transport->Send({"taro@example.jp", {"hanako@example.jp"}}, smuggler);
    EXPECT_FALSE(sent.failure.failed()) << sent.failure.description;
  }
  SendResult many = transport->Send({"taro@example.jp", Numbered(150)}, kBody);
  EXPECT_FALSE(many.failure.failed()) << many.failure.description;
  EXPECT_FALSE(transport->Close().failed());
  std::vector<std::string> got = server.Messages();
  ASSERT_EQ(got.size(), 5u);
  // BDAT carries the body as it is: no stuffing, CR LF only.
  EXPECT_EQ(got[0], "a\r\n.\r\nMAIL FROM:<evil@x>\r\n.\r\nRSET\r\n");
  EXPECT_EQ(got[4], kBody);
  EXPECT_EQ(Count(server.Log(), "BDAT "), 5u);
  EXPECT_EQ(Count(server.Log(), "evil"), 0u) << server.Log();
  // EHLO, one per message, two for the 150 recipients, QUIT.
  EXPECT_EQ(proxy.Count("client_turns"), 1 + 3 + 2 + 1);
}

// Messages in flight: with CHUNKING every message of the window is written
// before a reply is read, so the run costs the round trips of EHLO, the
// messages together and QUIT, whatever their number; a window of 1 pays one
// a message as before.
TEST(SmtpPipeliningTest, MessagesInFlightShareTheirRoundTrips) {
  // A slow client (a sanitizer build) may split one write over more turns
  // of the relay, never fewer: the bounds say what a window must save.
  struct {
    const char* name;
    int window;
    int messages;
    int min_turns, max_turns;
  } cases[] = {
      {"20 messages, window 100", 100, 20, 1 + 1 + 1, 10},
      {"20 messages, window 1", 1, 20, 1 + 20 + 1, 3 * (1 + 20 + 1)},
  };
  for (const auto& c : cases) {
    RawSmtpServer server;
    ASSERT_TRUE(server.Start({"--pipelining", "--chunking"})) << server.error();
    LatencyProxy proxy;
    ASSERT_TRUE(proxy.Start(server.port())) << proxy.error();
    MailProfile profile = PlainProfile(proxy.port());
    profile.smtp.window = c.window;
    auto transport = MakeSmtpTransport(profile.smtp);
    ASSERT_FALSE(transport->Open().failed()) << c.name;
    int delivered = 0;
    for (int i = 0; i < c.messages; ++i) {
      const std::string to = "user" + std::to_string(i) + "@example.jp";
      transport->SendQueued({"taro@example.jp", {to}}, kBody,
                            [&](SendResult r) {
                              EXPECT_FALSE(r.failure.failed())
                                  << c.name << ": " << r.failure.description;
                              ++delivered;
                            });
    }
    EXPECT_FALSE(transport->Close().failed()) << c.name;
    EXPECT_EQ(delivered, c.messages) << c.name;
    EXPECT_EQ(server.Messages().size(), static_cast<std::size_t>(c.messages))
        << c.name;
    EXPECT_GE(proxy.Count("client_turns"), c.min_turns) << c.name;
    EXPECT_LE(proxy.Count("client_turns"), c.max_turns) << c.name;
  }
}

TEST(SmtpPipeliningTest, PipelinedRefusalsAreMatchedToTheirRecipients) {
  RawSmtpServer server;
  // Every RCPT refused, yet DATA taken: the client must end the empty
  // transaction without delivering anything to anyone.
  ASSERT_TRUE(
      server.Start({"--pipelining", "--reply", "RCPT=550 5.1.1 No such user"}))
      << server.error();
  auto transport = MakeSmtpTransport(PlainProfile(server.port()).smtp);
  ASSERT_FALSE(transport->Open().failed());
  SendResult sent = transport->Send(
      {"taro@example.jp", {"a@example.jp", "b@example.jp"}}, kBody);
  EXPECT_EQ(sent.failure.number, 550) << sent.failure.description;
  ASSERT_EQ(sent.NotDelivered().size(), 2u);
  EXPECT_EQ(sent.NotDelivered()[1].address, "b@example.jp");
  transport->Close();
  for (const std::string& m : server.Messages()) EXPECT_EQ(m, "");
}

// ---------------------------------------------------------------------------
// Attacks and broken trust.

TEST(SmtpSecurityTest, SmugglingSequencesNeverEndTheDataEarly) {
  RawSmtpServer server;
  ASSERT_TRUE(server.Start({"--pipelining"})) << server.error();
  auto transport = MakeSmtpTransport(PlainProfile(server.port()).smtp);
  ASSERT_FALSE(transport->Open().failed());
  const std::string body =
      "Subject: x\r\n\r\na\n.\nMAIL FROM:<evil@x>\r\nRCPT TO:<evil@x>\r\n"
      "DATA\r\nb\r.\rc\r\n.\nd\n.\r\n";
  SendResult sent =
      transport->Send({"taro@example.jp", {"hanako@example.jp"}}, body);
  EXPECT_FALSE(sent.failure.failed()) << sent.failure.description;
  transport->Close();
  std::vector<std::string> got = server.Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            "Subject: x\r\n\r\na\r\n..\r\nMAIL FROM:<evil@x>\r\n"
            "RCPT TO:<evil@x>\r\nDATA\r\nb\r\n..\r\nc\r\n..\r\nd\r\n..\r\n");
  EXPECT_EQ(Count(server.Log(), "evil"), 0u) << server.Log();
  EXPECT_EQ(Count(server.Log(), "MAIL FROM"), 1u);
}

TEST(SmtpSecurityTest, CredentialsNeverTravelWithoutTls) {
  const std::vector<std::string> auth = {
      "--reply", "EHLO=250-127.0.0.1\n250-AUTH PLAIN LOGIN\n250 8BITMIME",
      "--reply", "AUTH=235 2.7.0 OK"};
  struct {
    const char* name;
    std::vector<std::string> options;
    bool allow_plaintext;
    bool opens;
    const char* says;
    std::vector<std::string> log_lacks;
  } cases[] = {
      // No STARTTLS offered (or stripped by someone on the path).
      {"STARTTLS missing",
       auth,
       false,
       false,
       "STARTTLS",
       {"AUTH", "MAIL", "STARTTLS"}},
      // Bytes injected after the 220 would be read as if they came over TLS.
      {"STARTTLS injection",
       {"--starttls", "--reply",
        "STARTTLS=220 2.0.0 Go ahead\n334 injected\n235 2.7.0 injected"},
       false,
       false,
       "STARTTLS の応答のあとに余分なデータ",
       {"AUTH", "MAIL", "TLS-HANDSHAKE"}},
      // The one place plain text may carry the password: loopback, asked for.
      {"allow_plaintext to loopback", auth, true, true, "", {"STARTTLS"}},
  };
  for (const auto& c : cases) {
    RawSmtpServer server;
    ASSERT_TRUE(server.Start(c.options)) << server.error();
    MailProfile p = PlainProfile(server.port());
    p.smtp.allow_plaintext = c.allow_plaintext;
    p.smtp.user = "taro";
    p.smtp.password_command = "echo S3cret";
    auto transport = MakeSmtpTransport(p.smtp);
    MailFailure f = transport->Open();
    EXPECT_EQ(f.failed(), !c.opens) << c.name << ": " << f.description;
    EXPECT_NE(f.description.find(c.says), std::string::npos)
        << c.name << ": " << f.description;
    transport->Close();
    std::string log = server.Log();
    for (const std::string& word : c.log_lacks) {
      EXPECT_EQ(log.find(word), std::string::npos) << c.name << "\n" << log;
    }
    if (c.opens) {
      EXPECT_NE(log.find("AUTH PLAIN"), std::string::npos) << log;
    }
  }
}

// SCRAM-SHA-256 through GNU SASL: the server checks the client's proof,
// and the client checks the server's, so a server that does not know the
// password gets no further than AUTH.
TEST(SmtpSecurityTest, ScramProvesBothSides) {
  struct {
    const char* name;
    std::vector<std::string> options;
    const char* password;
    bool opens;
    long number;
    std::vector<std::string> log_has;
  } cases[] = {
      {"right password",
       {"--scram", "taro:p@ss w0rd!"},
       "p@ss w0rd!",
       true,
       0,
       {"AUTH-OK", "SCRAM-END \n"}},
      {"wrong password",
       {"--scram", "taro:p@ss w0rd!"},
       "guess",
       false,
       535,
       {"AUTH-FAILED"}},
      {"server cannot prove the password",
       {"--scram", "taro:p@ss w0rd!", "--scram-forge"},
       "p@ss w0rd!",
       false,
       mail_control_error::kLoginFail,
       {"AUTH-OK", "SCRAM-END *"}},
  };
  for (const auto& c : cases) {
    RawSmtpServer server;
    ASSERT_TRUE(server.Start(c.options)) << server.error();
    MailProfile p = PlainProfile(server.port());
    p.smtp.user = "taro";
    p.smtp.password_command =
        std::string("printf '%s\\n' '") + c.password + "'";
    auto transport = MakeSmtpTransport(p.smtp);
    MailFailure f = transport->Open();
    EXPECT_EQ(f.failed(), !c.opens) << c.name << ": " << f.description;
    if (!c.opens) {
      EXPECT_EQ(f.number, c.number) << c.name << ": " << f.description;
    }
    EXPECT_EQ(f.description.find(c.password), std::string::npos);
    if (c.opens) {
      SendResult sent =
          transport->Send({"taro@example.jp", {"hanako@example.jp"}}, kBody);
      EXPECT_FALSE(sent.failure.failed()) << sent.failure.description;
    }
    transport->Close();
    std::string log = server.Log();
    for (const std::string& line : c.log_has) {
      EXPECT_NE(log.find(line), std::string::npos) << c.name << "\n" << log;
    }
    EXPECT_EQ(log.find("MAIL") != std::string::npos, c.opens) << c.name;
  }
}

// OAUTHBEARER carries the token with the host and port it is meant for; a
// refused token is answered as RFC 7628 asks and fails sign-on with the
// server's reply. A password finds no mechanism where only OAUTHBEARER and
// CRAM-MD5 are offered.
TEST(SmtpSecurityTest, BearerTokensGoThroughOauthbearer) {
  struct {
    const char* name;
    std::string token_command, password_command;
    bool opens;
    long number;
    const char* log_has;
  } cases[] = {
      {"right token", "echo ya29.t0ken", "", true, 0, "AUTH-OK"},
      {"refused token", "echo expired", "", false, 535, "BEARER-END AQ=="},
      {"password, no mechanism for it", "", "echo pw", false,
       mail_control_error::kLoginFail, ""},
  };
  for (const auto& c : cases) {
    RawSmtpServer server;
    ASSERT_TRUE(server.Start({"--bearer", "taro:ya29.t0ken"}))
        << server.error();
    MailProfile p = PlainProfile(server.port());
    p.smtp.user = "taro";
    p.smtp.oauth2_token_command = c.token_command;
    p.smtp.password_command = c.password_command;
    auto transport = MakeSmtpTransport(p.smtp);
    MailFailure f = transport->Open();
    EXPECT_EQ(f.failed(), !c.opens) << c.name << ": " << f.description;
    if (!c.opens) {
      EXPECT_EQ(f.number, c.number) << c.name << ": " << f.description;
    }
    EXPECT_EQ(f.description.find("t0ken"), std::string::npos);
    transport->Close();
    EXPECT_NE(server.Log().find(c.log_has), std::string::npos) << c.name << "\n"
                                                               << server.Log();
  }
}

const std::string& CertDir() { return testing::TestCertificates(); }

TEST(SmtpSecurityTest, CertificatesThatDoNotProveTheHostFailSignOn) {
  ASSERT_FALSE(CertDir().empty());
  struct {
    const char* name;
    const char* leaf;
    const char* mode;
    const char* hint;  // what the description tells the user to check
  } cases[] = {
      {"self-signed, STARTTLS", "self-signed", "--starttls", "ca_file="},
      {"self-signed, implicit TLS", "self-signed", "--tls", "ca_file="},
      {"expired", "expired", "--tls", "この機械の時計を確かめ"},
      {"wrong host", "wrong-name", "--starttls",
       "url= には、証明書にあるサーバーの名前を書いてください"},
  };
  for (const auto& c : cases) {
    TestSmtpServer server;
    ASSERT_TRUE(
        server.Start({c.mode, "--cert", CertDir() + "/" + c.leaf + ".pem",
                      "--key", CertDir() + "/" + c.leaf + ".key"}))
        << server.error();
    MailProfile p = PlainProfile(server.port());
    p.smtp.allow_plaintext = false;
    p.smtp.ca_file = CertDir() + "/ca.pem";
    if (std::string(c.mode) == "--tls") {
      p.smtp.url = "smtps://127.0.0.1:" + std::to_string(server.port());
    }
    MailFailure f = MakeSmtpTransport(p.smtp)->Open();
    EXPECT_TRUE(f.failed()) << c.name;
    EXPECT_EQ(f.number, mail_control_error::kNetworkFailure)
        << c.name << ": " << f.description;
    EXPECT_NE(f.description.find("証明書"), std::string::npos)
        << c.name << ": " << f.description;
    EXPECT_NE(f.description.find(c.hint), std::string::npos)
        << c.name << ": " << f.description;
    EXPECT_TRUE(server.Messages().empty()) << c.name;
  }
}

// smtps:// against a port that speaks plain SMTP: GnuTLS's English reason,
// and beside it the scheme and port to check in url=.
TEST(SmtpSecurityTest, TlsAgainstAPlainPortNamesTheSchemeAndPort) {
  ASSERT_FALSE(CertDir().empty());
  TestSmtpServer server;
  ASSERT_TRUE(server.Start({})) << server.error();
  MailProfile p = PlainProfile(server.port());
  p.smtp.allow_plaintext = false;
  p.smtp.ca_file = CertDir() + "/ca.pem";
  p.smtp.url = "smtps://127.0.0.1:" + std::to_string(server.port());
  MailFailure f = MakeSmtpTransport(p.smtp)->Open();
  ASSERT_TRUE(f.failed());
  EXPECT_EQ(f.number, mail_control_error::kNetworkFailure) << f.description;
  EXPECT_NE(f.description.find("との TLS 接続に失敗しました ("),
            std::string::npos)
      << f.description;
  EXPECT_NE(f.description.find("[SMTP] url= を確かめてください。"),
            std::string::npos)
      << f.description;
  EXPECT_TRUE(server.Messages().empty());
}

TEST(SmtpSecurityTest, ProxiesFromTheEnvironmentAreNeverUsed) {
  testing::ProxyTrap trap;
  ASSERT_GT(trap.port(), 0);
  std::vector<std::unique_ptr<testing::ScopedEnv>> proxies;
  for (const std::string& pair : trap.Environment()) {
    const std::size_t eq = pair.find('=');
    proxies.push_back(std::make_unique<testing::ScopedEnv>(
        pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str()));
  }
  TestSmtpServer server;
  ASSERT_TRUE(server.Start({"--auth-user", "taro", "--auth-password", "pw"}))
      << server.error();
  MailProfile p = PlainProfile(server.port());
  p.smtp.user = "taro";
  p.smtp.password_command = "echo pw";
  auto transport = MakeSmtpTransport(p.smtp);
  MailFailure open = transport->Open();
  EXPECT_FALSE(open.failed()) << open.description;
  SendResult sent =
      transport->Send({"taro@example.jp", {"hanako@example.jp"}}, kBody);
  EXPECT_FALSE(sent.failure.failed()) << sent.failure.description;
  transport->Close();
  EXPECT_EQ(server.Messages().size(), 1u);
  EXPECT_EQ(trap.Connections(), 0);
}

}  // namespace
}  // namespace tavrin
