// The outbox queue end to end: the tavrin binary stores what it cannot
// deliver now, tavrin --flush delivers it to the aiosmtpd test server (or
// through msmtp), tavrin --queue lists it; retries, refusals, the queue
// lifetime, unreadable queue files, concurrent flushes and flushes killed
// at random points.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/queue_fixture.h"
#include "tests/support/port_process.h"
#include "tests/support/test_smtp_server.h"
#include "tests/support/text.h"

namespace tavrin::testing {
namespace {

using Strings = std::vector<std::string>;

Strings Sorted(Strings list) {
  std::sort(list.begin(), list.end());
  return list;
}

class QueueTest : public QueueFixture {
 protected:
  QueueTest() : QueueFixture("queue", "山田 太郎 <taro@example.jp>") {}

  std::string Envelope(const std::string& id) {
    return ReadWholeFile(folders_.outbox + "/queue/" + id);
  }
  std::string OnlyEnvelope() {
    Strings waiting = Waiting();
    EXPECT_EQ(waiting.size(), 1u);
    return waiting.empty() ? std::string() : Envelope(waiting[0]);
  }
};

TEST_F(QueueTest, OutboxMessagesWaitAndOneFlushDeliversThemOverOneConnection) {
  const Strings to = {"a@example.jp", "b@example.jp"};
  for (int n = 1; n <= 3; ++n) {
    ProcessResult run = Run({Mail(n, to, "会議の件")});
    EXPECT_EQ(run.status, 0) << run.err;
    // Said once, in Japanese, naming the key that sends them.
    EXPECT_EQ(Count(run.err, "Tavrin: "), 1u) << run.err;
    EXPECT_TRUE(Contains(run.err, "まだ送信されていません")) << run.err;
    EXPECT_TRUE(Contains(run.err, "[Mail] transport=")) << run.err;
  }
  ASSERT_EQ(Waiting().size(), 3u);
  ASSERT_EQ(Envelopes().size(), 3u);
  // The envelope never travels in the message.
  EXPECT_FALSE(Contains(ReadWholeFile(folders_.outbox + "/new/" + Waiting()[0]),
                        "owed="));

  ProcessResult list = Run({"--queue"});
  EXPECT_EQ(list.status, 75) << list.err;
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(Contains(list.out, "件名: 会議の件 " + std::to_string(n)))
        << list.out;
  }
  EXPECT_EQ(Count(list.out, "宛先: a@example.jp, b@example.jp"), 3u);
  EXPECT_EQ(Count(list.out, "差出人: taro@example.jp"), 3u);
  EXPECT_EQ(Count(list.out, "試行: 0 回"), 3u);
  EXPECT_TRUE(Contains(list.out, "送信を待つメール: 3 通")) << list.out;

  // transport=outbox has nothing to deliver with.
  ProcessResult idle = Run({"--flush"});
  EXPECT_EQ(idle.status, 69) << idle.err;
  EXPECT_EQ(Waiting().size(), 3u);

  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  UseSmtp(server.port(), kOneConnection);
  ProcessResult flush = Run({"--flush"});
  EXPECT_EQ(flush.status, 0) << flush.err;
  EXPECT_EQ(flush.err, "");
  std::vector<ReceivedMessage> got = server.Messages();
  ASSERT_EQ(got.size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    // Oldest first.
    EXPECT_TRUE(Contains(got[n - 1].content, "message-" + std::to_string(n)));
    EXPECT_EQ(got[n - 1].mail_from, "taro@example.jp");
    EXPECT_EQ(got[n - 1].rcpt_tos, to);
  }
  EXPECT_TRUE(Contains(server.Status(), "connections=1\n")) << server.Status();
  EXPECT_TRUE(Waiting().empty());
  EXPECT_TRUE(Envelopes().empty());
  EXPECT_EQ(Sent().size(), 3u);
  const std::string log = ReadWholeFile(log_);
  EXPECT_EQ(Count(log, "\tsent\t"), 6u) << log;
  // Each recipient was logged when the outbox stored the message, too.
  EXPECT_EQ(Count(log, "\tstored\tstored in the outbox " + folders_.outbox), 6u)
      << log;
  EXPECT_EQ(Count(log, "\n"), 12u) << log;
  const std::string id = HeaderValue(got[0].content, "Message-ID");
  ASSERT_FALSE(id.empty());
  // The server's own answer: aiosmtpd says "250 OK"; then the queue id.
  const std::string queue_id = Sent()[0];
  EXPECT_EQ(Count(log, "\t" + id + "\ta@example.jp\tsent\t250 OK\t"), 1u)
      << log;
  EXPECT_EQ(Count(log, "\tsent\t250 OK\t" + queue_id + "\n"), 2u) << log;

  ProcessResult empty = Run({"--queue"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_TRUE(Contains(empty.out, "送信を待つメールはありません")) << empty.out;
  ProcessResult again = Run({"--flush"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(server.Messages().size(), 3u);
}

// --queue shows a subject from a mail file on the terminal: a control
// character in it, C1 (U+009B, a CSI) as well as ESC, never reaches it.
TEST_F(QueueTest, TheListShowsNoControlCharacters) {
  ProcessResult run = Run({Mail(1, {"a@example.jp"},
                                "件名\xc2\x9b"
                                "2J\x1b[0m")});
  EXPECT_EQ(run.status, 0) << run.err;
  ProcessResult list = Run({"--queue"});
  EXPECT_EQ(list.status, 75) << list.err;
  EXPECT_TRUE(Contains(list.out, "件名: 件名")) << list.out;
  EXPECT_TRUE(Contains(list.out, "2J")) << list.out;
  EXPECT_FALSE(Contains(list.out, "\xc2\x9b")) << list.out;
  EXPECT_FALSE(Contains(list.out, "\x1b")) << list.out;
}

TEST_F(QueueTest, ServerDownAtSendTimeQueuesThenAFlushDelivers) {
  UseSmtp(testing::FreePort());
  ProcessResult send = Run({Mail(1, {"a@example.jp", "b@example.jp"}), "/e"});
  EXPECT_EQ(send.status, 0) << send.err;
  EXPECT_EQ(Count(send.err, "Tavrin: "), 1u) << send.err;
  EXPECT_TRUE(Contains(send.err, "2 通のメールをすぐには送信できなかったため"))
      << send.err;
  EXPECT_TRUE(Contains(send.err, "tavrin --flush")) << send.err;
  ASSERT_EQ(Waiting().size(), 2u);
  for (const std::string& id : Waiting()) {
    const std::string envelope = Envelope(id);
    EXPECT_EQ(EnvelopeValues(envelope, "attempts"), Strings{"1"}) << envelope;
    EXPECT_EQ(EnvelopeValues(envelope, "owed").size(), 1u) << envelope;
    ASSERT_EQ(EnvelopeValues(envelope, "next_attempt").size(), 1u);
    // A server that could not be reached is tried again by the next flush
    // (the retry timer's, each minute), not after a backoff.
    const long long next =
        std::stoll(EnvelopeValues(envelope, "next_attempt")[0]);
    EXPECT_LE(next, static_cast<long long>(std::time(nullptr)));
  }

  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  UseSmtp(server.port());
  // The retry timer's flush finds them due at once.
  ProcessResult flush = Run({"--flush", "--due"});
  EXPECT_EQ(flush.status, 0) << flush.err;
  std::vector<ReceivedMessage> got = server.Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Sorted({got[0].rcpt_tos[0], got[1].rcpt_tos[0]}),
            (Strings{"a@example.jp", "b@example.jp"}));
  EXPECT_TRUE(Waiting().empty());
  ASSERT_EQ(Sent().size(), 2u);
  const std::string copy = ReadWholeFile(sent_ + "/new/" + Sent()[0]);
  EXPECT_TRUE(Contains(copy, "message-1")) << copy;
  const std::string log = ReadWholeFile(log_);
  EXPECT_EQ(Count(log, "\tdeferred\t"), 2u) << log;
  EXPECT_EQ(Count(log, "\tsent\t"), 2u) << log;
  EXPECT_TRUE(Contains(log, "\t" + HeaderValue(got[0].content, "Message-ID") +
                                "\t" + got[0].rcpt_tos[0] + "\tsent\t"))
      << log;
}

TEST_F(QueueTest, OnlyTheRecipientsAnswered452AreRetried) {
  TestSmtpServer busy;
  ASSERT_TRUE(busy.Start({"--defer", "b@example.jp"})) << busy.error();
  UseSmtp(busy.port());
  ProcessResult send =
      Run({Mail(1, {"a@example.jp", "b@example.jp", "c@example.jp"})});
  EXPECT_EQ(send.status, 0) << send.err;
  EXPECT_TRUE(Contains(send.err, "すぐには送信できなかった")) << send.err;
  ASSERT_EQ(busy.Messages().size(), 1u);
  EXPECT_EQ(busy.Messages()[0].rcpt_tos,
            (Strings{"a@example.jp", "c@example.jp"}));
  std::string envelope = OnlyEnvelope();
  EXPECT_EQ(EnvelopeValues(envelope, "owed"), Strings{"b@example.jp"});
  EXPECT_EQ(EnvelopeValues(envelope, "delivered"),
            (Strings{"a@example.jp", "c@example.jp"}));
  EXPECT_TRUE(Contains(envelope, "452")) << envelope;
  // Deferred by the server itself, it is due a minute later: the retry
  // timer's flush before then sends nothing and ends 0, its unit not failed.
  const long long next =
      std::stoll(EnvelopeValues(envelope, "next_attempt")[0]);
  EXPECT_GT(next, static_cast<long long>(std::time(nullptr)) + 30);
  ProcessResult early = Run({"--flush", "--due"});
  EXPECT_EQ(early.status, 0) << early.err;
  EXPECT_EQ(busy.Messages().size(), 1u);

  // Still busy: the message keeps waiting, one more attempt recorded.
  ProcessResult retry = Run({"--flush"});
  EXPECT_EQ(retry.status, 75) << retry.err;
  EXPECT_EQ(busy.Messages().size(), 1u);
  EXPECT_EQ(EnvelopeValues(OnlyEnvelope(), "attempts"), Strings{"2"});

  TestSmtpServer ready;
  ASSERT_TRUE(ready.Start()) << ready.error();
  UseSmtp(ready.port());
  ProcessResult flush = Run({"--flush"});
  EXPECT_EQ(flush.status, 0) << flush.err;
  ASSERT_EQ(ready.Messages().size(), 1u);
  EXPECT_EQ(ready.Messages()[0].rcpt_tos, Strings{"b@example.jp"});
  EXPECT_TRUE(Waiting().empty());
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(QueueTest, ARecipientRefusedForGoodIsReportedAndNeverRetried) {
  // At send time: b is refused (reported, 67), c is busy (queued).
  {
    TestSmtpServer server;
    ASSERT_TRUE(
        server.Start({"--refuse", "b@example.jp", "--defer", "c@example.jp"}))
        << server.error();
    UseSmtp(server.port());
    ProcessResult send =
        Run({Mail(1, {"a@example.jp", "b@example.jp", "c@example.jp"})});
    EXPECT_EQ(send.status, 67) << send.err;
    EXPECT_TRUE(Contains(send.err, "b@example.jp")) << send.err;
    EXPECT_TRUE(Contains(send.err, "550")) << send.err;
    EXPECT_TRUE(Contains(send.err, "すぐには送信できなかった")) << send.err;
    ASSERT_EQ(server.Messages().size(), 1u);
    EXPECT_EQ(server.Messages()[0].rcpt_tos, Strings{"a@example.jp"});
    const std::string envelope = OnlyEnvelope();
    EXPECT_EQ(EnvelopeValues(envelope, "owed"), Strings{"c@example.jp"});
    EXPECT_EQ(EnvelopeValues(envelope, "refused"), Strings{"b@example.jp"});
  }
  // At flush time: the server still refuses b, but b is not tried again.
  {
    TestSmtpServer server;
    ASSERT_TRUE(server.Start({"--refuse", "b@example.jp"})) << server.error();
    UseSmtp(server.port());
    ProcessResult flush = Run({"--flush"});
    EXPECT_EQ(flush.status, 0) << flush.err;
    ASSERT_EQ(server.Messages().size(), 1u);
    EXPECT_EQ(server.Messages()[0].rcpt_tos, Strings{"c@example.jp"});
  }
  EXPECT_TRUE(Waiting().empty());
  EXPECT_EQ(Sent().size(), 1u);

  // Refused during a flush: reported there (67), the rest delivered, and the
  // next flush sends nothing more.
  UseSmtp(testing::FreePort());
  ASSERT_EQ(Run({Mail(2, {"a@example.jp", "b@example.jp"})}).status, 0);
  TestSmtpServer server;
  ASSERT_TRUE(server.Start({"--refuse", "b@example.jp"})) << server.error();
  UseSmtp(server.port());
  ProcessResult flush = Run({"--flush"});
  EXPECT_EQ(flush.status, 67) << flush.err;
  EXPECT_TRUE(Contains(flush.err, "b@example.jp")) << flush.err;
  ASSERT_EQ(server.Messages().size(), 1u);
  EXPECT_EQ(server.Messages()[0].rcpt_tos, Strings{"a@example.jp"});
  EXPECT_TRUE(Waiting().empty());
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_TRUE(Contains(ReadWholeFile(log_), "\tb@example.jp\trefused\t550"));
  ProcessResult again = Run({"--flush"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(server.Messages().size(), 1u);
}

TEST_F(QueueTest, TheQueueOffKeepsTodaysTemporaryFailure) {
  // No server at sign-on: the sign-on fails (69), as without the queue.
  UseSmtp(testing::FreePort(), "[Queue]\nenabled=0\n");
  ProcessResult send = Run({Mail(1, {"a@example.jp"})});
  EXPECT_EQ(send.status, 69) << send.err;
  // The refusal's English text with what to check beside it, then the
  // profile as a sentence of its own.
  EXPECT_TRUE(Contains(send.err, "に接続できません (Connection refused)。"))
      << send.err;
  EXPECT_TRUE(Contains(send.err,
                       "url= のホスト名とポート番号を確かめてください。"
                       "メールプロファイル: "))
      << send.err;
  EXPECT_TRUE(Contains(send.err, "mailprofile.ini\n")) << send.err;
  EXPECT_TRUE(Waiting().empty());
  // A 452 for the only recipient: a temporary send failure (75).
  TestSmtpServer server;
  ASSERT_TRUE(server.Start({"--defer", "a@example.jp"})) << server.error();
  UseSmtp(server.port(), "[Queue]\nenabled=0\n");
  ProcessResult busy = Run({Mail(1, {"a@example.jp"})});
  EXPECT_EQ(busy.status, 75) << busy.err;
  EXPECT_TRUE(Contains(busy.err, "452")) << busy.err;
  EXPECT_TRUE(Waiting().empty());

  WriteProfile("transport=sendmail\n[Sendmail]\nprogram=" TAVRIN_SOURCE_DIR
               "/tests/fixtures/sendmail/tempfail.sh\n");
  ProcessResult queued = Run({Mail(2, {"a@example.jp"})});
  EXPECT_EQ(queued.status, 0) << queued.err;
  EXPECT_TRUE(Contains(queued.err, "キューに書き込めません")) << queued.err;
  EXPECT_EQ(Waiting().size(), 1u);
}

TEST_F(QueueTest, AMessagePastTheQueueLifetimeMovesToFailed) {
  Store(1, {"a@example.jp"});
  Store(2, {"b@example.jp"});
  // Message 1 was queued six days ago, message 2 three days ago.
  Strings ids = Waiting();
  ASSERT_EQ(ids.size(), 2u);
  for (const std::string& id : ids) {
    std::string envelope = Envelope(id);
    ASSERT_EQ(EnvelopeValues(envelope, "owed").size(), 1u) << envelope;
    bool first = EnvelopeValues(envelope, "owed")[0] == "a@example.jp";
    std::string queued = EnvelopeValues(envelope, "queued")[0];
    long long back =
        static_cast<long long>(std::time(nullptr)) - (first ? 6 : 3) * 86400;
    envelope.replace(envelope.find("queued=" + queued), 7 + queued.size(),
                     "queued=" + std::to_string(back));
    WriteFile(folders_.outbox + "/queue/" + id, envelope);
  }

  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  UseSmtp(server.port());
  ProcessResult flush = Run({"--flush"});
  EXPECT_EQ(flush.status, 67) << flush.err;
  EXPECT_TRUE(Contains(flush.err, "保存期間 (5 日)")) << flush.err;
  ASSERT_EQ(server.Messages().size(), 1u);
  EXPECT_EQ(server.Messages()[0].rcpt_tos, Strings{"b@example.jp"});
  ASSERT_EQ(Failed().size(), 1u);
  const std::string reason = ReadWholeFile(failed_ + "/queue/" + Failed()[0]);
  EXPECT_TRUE(Contains(reason, "reason=保存期間")) << reason;
  EXPECT_TRUE(Contains(ReadWholeFile(log_), "\ta@example.jp\texpired\t"));

  ProcessResult list = Run({"--queue"});
  EXPECT_EQ(list.status, 67) << list.err;
  EXPECT_TRUE(Contains(list.out, "理由: 保存期間")) << list.out;
  EXPECT_TRUE(Contains(list.out, "件名: お知らせ 1")) << list.out;
  // That flush ran unattended: the next unattended one says nothing more,
  // the next one on a terminal tells it once more, and then no more.
  ProcessResult again = Run({"--flush"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  const std::string failed_id = Failed()[0];
  for (int shown = 1; shown >= 0; --shown) {
    SCOPED_TRACE(shown);
    ProcessResult terminal =
        RunProcess({"/usr/bin/script", "-qec",
                    TAVRIN_BINARY_DIR "/tavrin --flush", "/dev/null"},
                   TavrinEnvironment(folders_, {}));
    EXPECT_EQ(terminal.status, shown ? 67 : 0) << terminal.out;
    EXPECT_EQ(Contains(terminal.out, failed_id), shown == 1) << terminal.out;
  }

  // A longer lifetime in the profile keeps such a message.
  UseOutbox();
  Store(3, {"c@example.jp"});
  ASSERT_EQ(Waiting().size(), 1u);
  std::string id = Waiting()[0];
  std::string envelope = Envelope(id);
  std::string queued = EnvelopeValues(envelope, "queued")[0];
  envelope.replace(envelope.find("queued=" + queued), 7 + queued.size(),
                   "queued=" + std::to_string(std::time(nullptr) - 6 * 86400));
  WriteFile(folders_.outbox + "/queue/" + id, envelope);
  UseSmtp(server.port(), "[Queue]\nlifetime=10d\n");
  EXPECT_EQ(Run({"--flush"}).status, 0);
  EXPECT_EQ(server.Messages().size(), 2u);
}

TEST_F(QueueTest, AnUnreadableQueueFileIsMovedAsideAndTheRestIsDelivered) {
  Store(1, {"a@example.jp"});
  Store(2, {"b@example.jp"});
  Store(3, {"c@example.jp"});
  Strings ids = Waiting();
  ASSERT_EQ(ids.size(), 3u);
  std::string broken, gone;
  for (const std::string& id : ids) {
    const std::string owed = EnvelopeValues(Envelope(id), "owed")[0];
    if (owed == "a@example.jp") broken = id;
    if (owed == "b@example.jp") gone = id;
  }
  WriteFile(folders_.outbox + "/queue/" + broken, "tavrin-queue 1\nfrom=");
  ASSERT_EQ(unlink((folders_.outbox + "/queue/" + gone).c_str()), 0);

  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  UseSmtp(server.port());
  ProcessResult flush = Run({"--flush"});
  EXPECT_EQ(flush.status, 67) << flush.err;
  EXPECT_TRUE(Contains(flush.err, "形式が正しくありません")) << flush.err;
  EXPECT_TRUE(Contains(flush.err, "queue/" + gone + ") がありません"))
      << flush.err;
  ASSERT_EQ(server.Messages().size(), 1u);
  EXPECT_EQ(server.Messages()[0].rcpt_tos, Strings{"c@example.jp"});
  EXPECT_EQ(Sorted(Failed()), Sorted({broken, gone}));
  // The damaged file is kept beside the new envelope for a look.
  EXPECT_FALSE(
      ReadWholeFile(failed_ + "/queue/" + broken + ".unreadable").empty());
  EXPECT_TRUE(Waiting().empty());
}

TEST_F(QueueTest, TwoFlushesStartedTogetherSendEachMessageOnce) {
  Strings to;
  for (int i = 0; i < 20; ++i)
    to.push_back("u" + std::to_string(i) + "@example.jp");
  Store(1, to, {"/e"});
  ASSERT_EQ(Waiting().size(), 20u);
  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  UseSmtp(server.port());
  {
    BackgroundTavrin first(folders_, {"--flush"});
    BackgroundTavrin second(folders_, {"--flush"});
    ASSERT_TRUE(first.started() && second.started());
    EXPECT_EQ(first.Wait(120), 0);
    EXPECT_EQ(second.Wait(120), 0);
  }
  Strings got;
  for (const ReceivedMessage& m : server.Messages()) {
    got.insert(got.end(), m.rcpt_tos.begin(), m.rcpt_tos.end());
  }
  EXPECT_EQ(Sorted(got), Sorted(to));
  EXPECT_TRUE(Waiting().empty());
  EXPECT_EQ(Sent().size(), 20u);
}

// A message stored while a flush runs goes with that flush: the server
// stalls (5 s) after storing the first message, the send stores the second
// meanwhile, and the flush looks at the folder again before it ends.
TEST_F(QueueTest, AMessageStoredDuringAFlushGoesWithIt) {
  Store(1, {"a@example.jp"});
  TestSmtpServer server;
  ASSERT_TRUE(server.Start({"--stall-after-data", "5"})) << server.error();
  UseSmtp(server.port());
  BackgroundTavrin flush(folders_, {"--flush"});
  ASSERT_TRUE(flush.started());
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.Messages().empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server.Messages().size(), 1u);
  UseOutbox();  // the flush has read its profile already
  Store(2, {"b@example.jp"});
  EXPECT_EQ(flush.Wait(60), 0);
  ASSERT_EQ(server.Messages().size(), 2u);
  EXPECT_EQ(server.Messages()[1].rcpt_tos, Strings{"b@example.jp"});
  EXPECT_TRUE(Waiting().empty());
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(QueueTest, FlushThroughASendmailProgram) {
  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  const std::string config =
      "defaults\nauth off\ntls off\nsyslog off\n\naccount default\nhost "
      "127.0.0.1\nport " +
      std::to_string(server.port()) + "\nfrom config@example.jp\n";
  WriteFile(folders_.home + "/.msmtprc", config);
  std::filesystem::create_directories(folders_.config + "/msmtp");
  WriteFile(folders_.config + "/msmtp/config", config);
  chmod((folders_.home + "/.msmtprc").c_str(), 0600);
  chmod((folders_.config + "/msmtp/config").c_str(), 0600);

  Store(1, {"a@example.jp", "b@example.jp"});
  Store(2, {"c@example.jp"});
  WriteProfile("transport=sendmail\n[Sendmail]\nprogram=/usr/bin/msmtp\n");
  ProcessResult flush = Run({"--flush"});
  EXPECT_EQ(flush.status, 0) << flush.err;
  std::vector<ReceivedMessage> got = server.Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rcpt_tos, (Strings{"a@example.jp", "b@example.jp"}));
  EXPECT_EQ(got[1].rcpt_tos, Strings{"c@example.jp"});
  EXPECT_EQ(got[0].mail_from, "taro@example.jp");
  EXPECT_TRUE(Waiting().empty());
  EXPECT_EQ(Sent().size(), 2u);
}

// On a terminal each message of a flush gets a progress line.
TEST_F(QueueTest, FlushShowsProgressOnATerminal) {
  Store(1, {"a@example.jp"});
  Store(2, {"b@example.jp"});
  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  UseSmtp(server.port());
  // script(1) runs the flush with a pseudo-terminal as its standard error.
  ProcessResult run =
      RunProcess({"/usr/bin/script", "-qec",
                  TAVRIN_BINARY_DIR "/tavrin --flush", "/dev/null"},
                 TavrinEnvironment(folders_, {}));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(Contains(run.out, "[1/2] ")) << run.out;
  EXPECT_TRUE(Contains(run.out, "[2/2] ")) << run.out;
  EXPECT_EQ(Count(run.out, "送信しました (a@example.jp)"), 1u) << run.out;
  EXPECT_EQ(server.Messages().size(), 2u);
}

// The user units as an installation makes them (configured for a prefix
// of the test's, the way `cmake --install --prefix` does), checked by
// systemd itself: ExecStart names the installed program by its full path,
// which here is the built one, so verify finds it.
TEST_F(QueueTest, SystemdUnitsVerify) {
  const std::string units = TAVRIN_SOURCE_DIR "/data/systemd/";
  const std::string copy = folders_.folder + "/units/";
  std::filesystem::create_directories(copy);
  // XDG_RUNTIME_DIR under /tmp: systemd-analyze reads every user unit of
  // the system, and the sockets theirs name in it (gpg-agent's
  // gnupg/S.gpg-agent.browser) must fit a socket address of 108 bytes,
  // which the folders of a deep build tree, a package build's, do not.
  char runtime_name[] = "/tmp/tavrin-runtime-XXXXXX";
  ASSERT_NE(mkdtemp(runtime_name), nullptr);
  const std::string runtime = runtime_name;
  const Strings names = {"tavrin-flush.service", "tavrin-flush.path",
                         "tavrin-flush.timer"};
  std::string service = ReadWholeFile(units + names[0] + ".in");
  ASSERT_FALSE(service.empty());
  EXPECT_TRUE(
      Contains(service, "\nExecStart=@TAVRIN_PROGRAM@ --flush --due\n"));
  EXPECT_TRUE(Contains(service, "\nType=oneshot\n"));
  // A flush that leaves mail waiting did its job; bursts never stop it.
  EXPECT_TRUE(Contains(service, "\nSuccessExitStatus=75\n"));
  EXPECT_TRUE(Contains(service, "\nStartLimitIntervalSec=0\n"));
  service.replace(service.find("@TAVRIN_PROGRAM@"), 16,
                  TAVRIN_BINARY_DIR "/tavrin");
  WriteFile(copy + names[0], service);
  for (std::size_t i = 1; i < names.size(); ++i) {
    const std::string text = ReadWholeFile(units + names[i]);
    ASSERT_FALSE(text.empty()) << names[i];
    WriteFile(copy + names[i], text);
  }
  EXPECT_TRUE(Contains(ReadWholeFile(units + names[1]),
                       "\nPathChanged=%h/.local/share/tavrin/outbox/new\n"));
  const std::string timer = ReadWholeFile(units + names[2]);
  EXPECT_TRUE(Contains(timer, "\nOnUnitActiveSec=1min\n"));
  EXPECT_TRUE(Contains(timer, "\nAccuracySec=1s\n"));

  Strings argv = {"/usr/bin/systemd-analyze", "--user", "--man=no", "verify"};
  for (const std::string& name : names) argv.push_back(copy + name);
  ProcessResult verify =
      RunProcess(argv, {"PATH=/usr/bin:/bin", "HOME=" + folders_.home,
                        "XDG_RUNTIME_DIR=" + runtime});
  std::filesystem::remove_all(runtime);
  EXPECT_EQ(verify.spawn_error, "");
  EXPECT_EQ(verify.status, 0) << verify.err;
  // Unknown keys and sections are only warned about.
  EXPECT_EQ(verify.err, "");
}

// SIGKILL at random points of a flush of 50 messages, a bounded number of
// times, then a flush to the end: every message reaches every recipient,
// and a message arrives twice only where a kill fell between the server's
// acceptance and the rename that records it (at most once per kill).
TEST_F(QueueTest, FlushesKilledAtRandomPointsLoseNothing) {
  constexpr int kMessages = 50;
  StoreTwoRecipientMessages(kMessages);
  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  UseSmtp(server.port(), kOneConnection);
  const int kills = KillFlushesAtRandomPoints(12, 14, 6, [&] {
    const std::string text = server.Status();
    std::size_t pos = text.find("messages=");
    return pos == std::string::npos ? 0 : std::atoi(text.c_str() + pos + 9);
  });

  ExpectNothingLost(server.Messages(), kills, kMessages);
}

}  // namespace
}  // namespace tavrin::testing
