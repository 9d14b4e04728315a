// The tavrin binary against SMTP servers that break the protocol, one row a
// script of tests/tools/raw_smtp_server.py, with the outbox queue on: a
// message is "sent" in the delivery log only where the server answered the
// end of its whole body with 2xx; everything else waits in the queue for a
// retry, and no server text that echoes a credential reaches standard
// error, the delivery log or the queue.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/queue_fixture.h"
#include "tests/support/raw_smtp_server.h"
#include "tests/support/text.h"

namespace tavrin::testing {
namespace {

using Strings = std::vector<std::string>;

// PLAIN for taro with kPassword, and the password alone, in base64.
const std::string kPassword = "S3cret-pw";
const std::string kPlainAuth = "AHRhcm8AUzNjcmV0LXB3";
const std::string kPasswordBase64 = "UzNjcmV0LXB3";

struct HostileRun {
  const char* name;
  Strings server;               // raw_smtp_server.py options
  Strings to;                   // the mail file's recipients
  Strings options;              // after the mail file: "/e"
  std::size_t sent, deferred;   // lines of the delivery log
  std::size_t stored;           // messages the server took whole
  Strings says;                 // in standard error and the queue's envelope
  Strings log_has, log_lacks;   // what the server saw
  bool auth = false;            // AUTH PLAIN as taro with kPassword
  std::size_t body_octets = 0;  // a body of this many octets, not one line
  int waiting = -1;             // messages queued; -1: one if any deferred
  // With messages in flight QUIT goes out behind them, before their
  // replies: the server saw it once, as the last command, and nothing
  // after the wrong reply (no QUIT of its own, no RSET, no new message).
  bool quit_ahead = false;
};

class SmtpHostileRunTest : public QueueFixture {
 protected:
  SmtpHostileRunTest() : QueueFixture("smtp-hostile", "taro@example.jp") {}

  void RunCase(const HostileRun& c) {
    SCOPED_TRACE(c.name);
    SetUpFolders();
    RawSmtpServer server;
    ASSERT_TRUE(server.Start(c.server)) << server.error();
    std::string smtp = "transport=smtp\n[SMTP]\nurl=smtp://127.0.0.1:" +
                       std::to_string(server.port()) +
                       "\nallow_plaintext=1\ntimeout=5\ndata_timeout=2\n";
    if (c.auth) {
      smtp += "user=taro\npassword_command=printf '%s\\n' " + kPassword + "\n";
    }
    WriteProfile(smtp);
    std::string mail = Mail(1, c.to);
    if (c.body_octets > 0) {
      std::string line(75, 'x');
      line += '\n';
      std::string text = "TO: " + c.to[0] + "\nSUB: big\n";
      while (text.size() < c.body_octets) text += line;
      WriteFile(mail, text);
    }
    Strings words = {mail};
    words.insert(words.end(), c.options.begin(), c.options.end());
    ProcessResult run = Run(words);
    EXPECT_FALSE(run.killed) << "tavrin hung";
    // Whatever was not delivered waits in the queue: the run ends with 0.
    EXPECT_EQ(run.status, 0) << run.err;
    for (int i = 0; i < 100 && !HasAll(server.Log(), c.log_has); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    server.Stop();

    const std::string log = ReadWholeFile(log_);
    EXPECT_EQ(Count(log, "\tsent\t"), c.sent) << log;
    EXPECT_EQ(Count(log, "\tdeferred\t"), c.deferred) << log;
    const std::size_t waiting = c.waiting >= 0
                                    ? static_cast<std::size_t>(c.waiting)
                                    : (c.deferred > 0 ? 1u : 0u);
    EXPECT_EQ(Waiting().size(), waiting);
    EXPECT_EQ(server.Messages().size(), c.stored);
    std::string envelopes;
    for (const std::string& id : Envelopes()) {
      envelopes += ReadWholeFile(folders_.outbox + "/queue/" + id);
    }
    for (const std::string& text : c.says) {
      EXPECT_TRUE(Contains(run.err, text)) << run.err;
      EXPECT_TRUE(Contains(envelopes, text)) << envelopes;
    }
    for (const std::string& secret : {kPassword, kPlainAuth, kPasswordBase64}) {
      for (const std::string& where : {run.err, log, envelopes}) {
        EXPECT_FALSE(Contains(where, secret)) << where;
      }
    }
    const std::string seen = server.Log();
    for (const std::string& line : c.log_has) {
      EXPECT_TRUE(Contains(seen, line)) << line << "\n" << seen;
    }
    for (const std::string& line : c.log_lacks) {
      EXPECT_FALSE(Contains(seen, line)) << line << "\n" << seen;
    }
    if (c.quit_ahead) {
      EXPECT_EQ(Count(seen, "QUIT"), 1u) << seen;
      const std::string last_bdat = seen.substr(seen.rfind("BDAT"));
      EXPECT_EQ(last_bdat.substr(last_bdat.find('\n') + 1), "QUIT\n") << seen;
    }
  }

 private:
  static bool HasAll(const std::string& log, const Strings& lines) {
    for (const std::string& line : lines) {
      if (!Contains(log, line)) return false;
    }
    return true;
  }

  // Each row starts from empty folders.
  void SetUpFolders() { QueueFixture::SetUp(); }
};

TEST_F(SmtpHostileRunTest, OnlyA2xxToTheWholeBodyIsRecordedAsSent) {
  const HostileRun cases[] = {
      {"250 to DATA",
       {"--reply", "DATA=250 2.0.0 OK"},
       {"a@example.jp"},
       {},
       0,
       1,
       0,
       {"DATA への応答が 250"},
       {"DATA"},
       {"BODY-CUT", "QUIT"}},
      {"354 to the final dot",
       {"--reply", ".=354 go ahead"},
       {"a@example.jp"},
       {},
       0,
       1,
       0,
       {"届いたかどうかは不明", "二通届く"},
       {"DATA"},
       {"QUIT"}},
      {"354 to BDAT LAST",
       {"--chunking", "--pipelining", "--reply", ".=354 go ahead"},
       {"a@example.jp"},
       {},
       0,
       1,
       0,
       {"メッセージの終わりへの応答が 354"},
       {"BDAT"},
       {"RSET"},
       false,
       0,
       -1,
       true},
      {"a second 250 after the dot, one message each",
       {"--reply", ".=250 2.0.0 OK\n250 2.0.0 OK"},
       {"a@example.jp", "b@example.jp"},
       {"/e"},
       2,
       0,
       2,
       {},
       {"RCPT TO:<b@example.jp>"},
       {"BODY-CUT"}},
      {"354 to the first BDAT LAST, 3 messages in flight",
       {"--chunking", "--pipelining", "--reply", ".=354 go ahead"},
       {"a@example.jp", "b@example.jp", "c@example.jp"},
       {"/e"},
       0,
       3,
       0,
       {"メッセージの終わりへの応答が 354"},
       {"RCPT TO:<c@example.jp>"},
       {},
       false,
       0,
       3,
       true},
      {"a second 250 after the dot, next envelope ahead",
       {"--pipelining", "--reply", ".=250 2.0.0 OK\n250 2.0.0 OK"},
       {"a@example.jp", "b@example.jp"},
       {"/e"},
       1,
       1,
       1,
       {"DATA への応答が 250"},
       {"RCPT TO:<b@example.jp>"},
       {"QUIT"}},
      {"a final 250 before the body",
       {"--reply", "DATA=354 go ahead\n250 2.0.0 OK", "--reply",
        ".=554 5.7.1 rejected"},
       {"a@example.jp", "b@example.jp"},
       {},
       0,
       2,
       0,
       {"求めていない応答"},
       {"BODY-CUT"},
       {"QUIT"}},
      {"an unsolicited line after the greeting",
       {"--greeting", "220 127.0.0.1 ESMTP\n250 2.0.0 unasked"},
       {"a@example.jp"},
       {},
       0,
       1,
       0,
       {"求めていない応答"},
       {"CONNECT"},
       {"EHLO"}},
      {"no answer to the final dot",
       {"--reply", ".="},
       {"a@example.jp"},
       {},
       0,
       1,
       0,
       {"届いたかどうかは不明", "二通届く"},
       {"DATA"},
       {"QUIT"}},
  };
  for (const HostileRun& c : cases) {
    RunCase(c);
    if (HasFatalFailure()) return;
  }
}

TEST_F(SmtpHostileRunTest, EchoesAndFloodsReachNeitherTheLogNorTheMemory) {
  HostileRun echo = {
      "AUTH PLAIN echoed in the reply to MAIL",
      {"--reply", "EHLO=250-127.0.0.1\n250 AUTH PLAIN", "--reply",
       "AUTH=235 2.7.0 OK", "--reply", "MAIL=451 4.3.0 you said: {auth}"},
      {"a@example.jp"},
      {},
      0,
      1,
      0,
      {"451 4.3.0 you said: AUTH PLAIN ***"},
      {"AUTH PLAIN " + kPlainAuth},
      {"RCPT"}};
  echo.auth = true;
  RunCase(echo);
  HostileRun flood = {"a flood after 354, 8 MB body",
                      {"--flood-after-data"},
                      {"a@example.jp"},
                      {},
                      0,
                      1,
                      0,
                      {"読み切れない量"},
                      {"DATA"},
                      {"QUIT"}};
  flood.body_octets = 8 << 20;
  RunCase(flood);
}

// A message over the server's SIZE goes nowhere: nothing of it is sent,
// the run reports it with both sizes (67, as a refusal for good), and it
// does not wait in the queue, where a retry could not help.
TEST_F(SmtpHostileRunTest, AMessageOverTheServersSizeIsNeverSentNorQueued) {
  RawSmtpServer server;
  ASSERT_TRUE(server.Start({"--reply", "EHLO=250-127.0.0.1\n250 SIZE 2000"}))
      << server.error();
  WriteProfile("transport=smtp\n[SMTP]\nurl=smtp://127.0.0.1:" +
               std::to_string(server.port()) + "\nallow_plaintext=1\n");
  const std::string mail = folders_.folder + "/big.txt";
  WriteFile(mail,
            "TO: a@example.jp\nSUB: big\n" + std::string(3000, 'x') + "\n");
  ProcessResult run = Run({mail});
  EXPECT_EQ(run.status, 67) << run.err;
  EXPECT_TRUE(Contains(run.err, "2000 バイトを超えるメッセージ")) << run.err;
  server.Stop();
  EXPECT_EQ(Count(ReadWholeFile(log_), "\trefused\t"), 1u);
  EXPECT_TRUE(Waiting().empty());
  EXPECT_FALSE(Contains(server.Log(), "MAIL")) << server.Log();
  EXPECT_TRUE(server.Messages().empty());
}

}  // namespace
}  // namespace tavrin::testing
