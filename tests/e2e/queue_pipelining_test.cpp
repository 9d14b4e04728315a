// tavrin --flush over a server with PIPELINING: each waiting message's
// envelope goes out with the end of the message before it, so a flush costs
// the round trips of the direct send; refusals in the middle of such a
// flush are still recorded for the message they belong to, and flushes
// killed at random points lose nothing and send no envelope sent ahead.
// Round trips are counted by tests/tools/latency_proxy.py between the
// program and the server (Postfix's smtp-sink or the raw test server).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/queue_fixture.h"
#include "tests/support/port_process.h"
#include "tests/support/raw_smtp_server.h"
#include "tests/support/text.h"

namespace tavrin::testing {
namespace {

using Strings = std::vector<std::string>;

class QueuePipeliningTest : public QueueFixture {
 protected:
  QueuePipeliningTest() : QueueFixture("queue-pipelining", "taro@example.jp") {}
};

// The same five messages sent directly with /e and delivered from the
// queue by --flush cost the same round trips over one connection: EHLO,
// the first envelope, each body (with the next envelope), QUIT. Without
// the look-ahead the flush would pay an envelope and a body apiece.
TEST_F(QueuePipeliningTest, AFlushCostsTheRoundTripsOfTheDirectSend) {
  const Strings to = {"a@example.jp", "b@example.jp", "c@example.jp",
                      "d@example.jp", "e@example.jp"};
  SmtpSink sink;
  ASSERT_TRUE(sink.Start()) << sink.error();
  LatencyProxy direct_proxy, flush_proxy;
  ASSERT_TRUE(direct_proxy.Start(sink.port())) << direct_proxy.error();
  ASSERT_TRUE(flush_proxy.Start(sink.port())) << flush_proxy.error();

  UseSmtp(direct_proxy.port());
  ProcessResult direct = Run({Mail(1, to), "/e"});
  EXPECT_EQ(direct.status, 0) << direct.err;

  UseOutbox();
  Store(2, to, {"/e"});
  // And two messages of two recipients each: the whole list owed goes ahead.
  Store(3, {"f@example.jp", "g@example.jp"});
  Store(4, {"h@example.jp", "i@example.jp"});
  ASSERT_EQ(Waiting().size(), 7u);
  UseSmtp(flush_proxy.port(), kOneConnection);
  ProcessResult flush = Run({"--flush"});
  EXPECT_EQ(flush.status, 0) << flush.err;
  EXPECT_EQ(flush.err, "");
  EXPECT_TRUE(Waiting().empty());
  EXPECT_EQ(Sent().size(), 7u);

  const int turns = 1 + 1 + 5 + 1;
  EXPECT_EQ(direct_proxy.Count("client_turns"), turns);
  EXPECT_EQ(flush_proxy.Count("client_turns"), turns + 2);
  EXPECT_EQ(direct_proxy.Count("connections"), 1);
  EXPECT_EQ(flush_proxy.Count("connections"), 1);
  sink.Stop();
  const std::string dump = sink.Dump();
  EXPECT_EQ(Count(dump, "X-Mail-Args: <taro@example.jp>"), 5u + 7u) << dump;
  for (const char* who : {"a", "b", "c", "d", "e"}) {
    EXPECT_EQ(Count(dump, std::string("X-Rcpt-Args: <") + who + "@example.jp>"),
              2u)
        << who;
  }
  for (const char* who : {"f", "g", "h", "i"}) {
    EXPECT_EQ(Count(dump, std::string("X-Rcpt-Args: <") + who + "@example.jp>"),
              1u)
        << who;
  }
  for (int n = 1; n <= 4; ++n) {
    EXPECT_TRUE(Contains(dump, "message-" + std::to_string(n))) << n;
  }
}

// Refused and deferred recipients in the middle of a pipelined flush: each
// result is recorded for its own message, the look-ahead carries on around
// them (one connection, no more round trips than an all-accepted flush),
// and a later flush sends only what is still owed.
TEST_F(QueuePipeliningTest, RefusalsInThePipelineAreRecordedForTheirMessage) {
  Store(1, {"a1@example.jp"});
  Store(2, {"bad@example.jp"});                    // refused: to failed
  Store(3, {"a3@example.jp", "bad@example.jp"});   // sent, bad refused
  Store(4, {"a4@example.jp", "busy@example.jp"});  // busy waits
  Store(5, {"a5@example.jp"});
  ASSERT_EQ(Waiting().size(), 5u);

  RawSmtpServer server;
  ASSERT_TRUE(server.Start({"--pipelining", "--strict-data", "--rcpt",
                            "bad@example.jp=550 5.1.1 No such user", "--rcpt",
                            "busy@example.jp=451 4.3.0 Try again later"}))
      << server.error();
  LatencyProxy proxy;
  ASSERT_TRUE(proxy.Start(server.port())) << proxy.error();
  UseSmtp(proxy.port(), kOneConnection);
  ProcessResult flush = Run({"--flush"});
  EXPECT_EQ(flush.status, 67) << flush.err;
  EXPECT_TRUE(Contains(flush.err, "bad@example.jp")) << flush.err;

  // EHLO; envelope 1; body 1 with envelope 2, which is refused whole;
  // RSET and envelope 3; bodies 3 and 4 each with the next envelope;
  // body 5; QUIT.
  EXPECT_EQ(proxy.Count("client_turns"), 8);
  EXPECT_EQ(proxy.Count("connections"), 1);
  std::vector<std::string> got = server.Messages();
  std::vector<Strings> reached = server.Recipients();
  ASSERT_EQ(got.size(), 4u);
  ASSERT_EQ(reached.size(), 4u);
  const int numbers[] = {1, 3, 4, 5};
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::string n = std::to_string(numbers[i]);
    EXPECT_TRUE(Contains(got[i], "message-" + n)) << i;
    EXPECT_EQ(reached[i], Strings{"a" + n + "@example.jp"}) << i;
  }

  EXPECT_EQ(Sent().size(), 3u);
  ASSERT_EQ(Failed().size(), 1u);
  const std::string failed_envelope =
      ReadWholeFile(failed_ + "/queue/" + Failed()[0]);
  EXPECT_EQ(EnvelopeValues(failed_envelope, "refused"),
            Strings{"bad@example.jp"})
      << failed_envelope;
  ASSERT_EQ(Waiting().size(), 1u);
  const std::string waiting =
      ReadWholeFile(folders_.outbox + "/queue/" + Waiting()[0]);
  EXPECT_EQ(EnvelopeValues(waiting, "owed"), Strings{"busy@example.jp"});
  EXPECT_EQ(EnvelopeValues(waiting, "delivered"), Strings{"a4@example.jp"});
  EXPECT_EQ(EnvelopeValues(waiting, "attempts"), Strings{"1"});
  EXPECT_TRUE(Contains(waiting, "451")) << waiting;

  const std::string log = ReadWholeFile(log_);
  for (const char* line :
       {"\ta1@example.jp\tsent\t250", "\ta3@example.jp\tsent\t250",
        "\ta4@example.jp\tsent\t250", "\ta5@example.jp\tsent\t250",
        "\tbusy@example.jp\tdeferred\t451"}) {
    EXPECT_EQ(Count(log, line), 1u) << line << "\n" << log;
  }
  EXPECT_EQ(Count(log, "\tbad@example.jp\trefused\t550"), 2u) << log;
  // Seven recipients stored in the outbox, then seven results.
  EXPECT_EQ(Count(log, "\tstored\t"), 7u) << log;
  EXPECT_EQ(Count(log, "\n"), 14u) << log;

  // The next flush owes busy alone.
  RawSmtpServer ready;
  ASSERT_TRUE(ready.Start({"--pipelining"})) << ready.error();
  UseSmtp(ready.port(), kOneConnection);
  ProcessResult again = Run({"--flush"});
  EXPECT_EQ(again.status, 0) << again.err;
  ASSERT_EQ(ready.Recipients().size(), 1u);
  EXPECT_EQ(ready.Recipients()[0], Strings{"busy@example.jp"});
  EXPECT_TRUE(Contains(ready.Messages()[0], "message-4"));
  EXPECT_TRUE(Waiting().empty());
  EXPECT_TRUE(Envelopes().empty());
  EXPECT_EQ(Sent().size(), 4u);
}

// The envelope of message 2 goes ahead with message 1, then message 2's
// file is taken away (while the server holds back its answer to message
// 1): that envelope must deliver nothing. The flush closes the connection
// under it and sends message 3 over a new one.
TEST_F(QueuePipeliningTest,
       AnEnvelopeSentAheadForAMessageThatIsGoneDeliversNothing) {
  Store(1, {"a@example.jp"});
  Store(2, {"b@example.jp"});
  Store(3, {"c@example.jp"});
  std::string second;
  for (const std::string& name : Waiting()) {
    if (Contains(ReadWholeFile(folders_.outbox + "/new/" + name), "message-2"))
      second = folders_.outbox + "/new/" + name;
  }
  ASSERT_FALSE(second.empty());
  RawSmtpServer server;
  ASSERT_TRUE(server.Start({"--pipelining", "--stall-first", "5"}))
      << server.error();
  LatencyProxy proxy;
  ASSERT_TRUE(proxy.Start(server.port())) << proxy.error();
  UseSmtp(proxy.port(), kOneConnection);
  BackgroundTavrin flush(folders_, {"--flush"});
  ASSERT_TRUE(flush.started());
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.MessageCount() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server.MessageCount(), 1u);
  ASSERT_EQ(std::remove(second.c_str()), 0);
  EXPECT_EQ(flush.Wait(60), 0);

  EXPECT_EQ(server.Recipients(),
            (std::vector<Strings>{{"a@example.jp"}, {"c@example.jp"}}));
  // The envelope went ahead on the first connection, and was left there.
  EXPECT_EQ(Count(server.Log(), "RCPT TO:<b@example.jp>"), 1u) << server.Log();
  EXPECT_EQ(proxy.Count("connections"), 2);
  EXPECT_TRUE(Waiting().empty());
  EXPECT_EQ(Sent().size(), 2u);
}

// SIGKILL at random points of pipelined flushes, then a flush to the end:
// every message reaches both its recipients, a message arrives twice only
// where a kill fell between the server's acceptance and its record (at
// most once per kill), and no envelope sent ahead of a killed flush ever
// delivers a message on its own (the raw server stores only a message
// whose final "." it received).
TEST_F(QueuePipeliningTest, PipelinedFlushesKilledAtRandomPointsLoseNothing) {
  constexpr int kMessages = 30;
  StoreTwoRecipientMessages(kMessages);
  RawSmtpServer server;
  ASSERT_TRUE(server.Start({"--pipelining", "--lifetime", "300"}))
      << server.error();
  UseSmtp(server.port(), kOneConnection);
  const int kills = KillFlushesAtRandomPoints(
      10, 2920, 4, [&] { return static_cast<int>(server.MessageCount()); });

  // A message goes whole to what it owed: never split by a kill.
  ExpectNothingLost(server.Messages(), server.Recipients(), kills, kMessages, 1,
                    /*whole=*/true);
}

}  // namespace
}  // namespace tavrin::testing
