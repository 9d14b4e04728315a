// tavrin --flush with messages in flight (a server with PIPELINING and
// CHUNKING: the raw test server) and over several connections (a server
// without CHUNKING: the aiosmtpd test server): the round trips saved, each
// result recorded for its own message, a wrong reply or a lost connection
// in the middle leaving every message not yet answered in the queue with
// its attempt recorded, and no message delivered twice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "submit/queue/queue_envelope.h"
#include "submit/queue/queue_store.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/queue_fixture.h"
#include "tests/support/port_process.h"
#include "tests/support/raw_smtp_server.h"
#include "tests/support/test_smtp_server.h"
#include "tests/support/text.h"

namespace tavrin::testing {
namespace {

using Strings = std::vector<std::string>;

class QueueFlightTest : public QueueFixture {
 protected:
  QueueFlightTest() : QueueFixture("queue-flight", "taro@example.jp") {}

  // Stores mail 1 to count, mail n to an<n>@example.jp.
  void StoreEach(int count) {
    for (int n = 1; n <= count; ++n) Store(n, {Address(n)});
    ASSERT_EQ(Waiting().size(), static_cast<std::size_t>(count));
  }
  static std::string Address(int n) {
    return "a" + std::to_string(n) + "@example.jp";
  }
  // The waiting messages by their number (from their body), with their
  // envelopes.
  // The envelope of each waiting message as the queue reads it (with the
  // record of tries that reached no server applied: a try whose connection
  // could not be made is recorded there, not in the envelope file).
  std::map<int, std::string> WaitingByNumber() {
    std::map<int, std::string> out;
    std::vector<QueueEntry> entries;
    EXPECT_EQ(ListQueue(folders_.outbox, &entries), 0);
    for (const QueueEntry& entry : entries) {
      const std::string text = ReadWholeFile(entry.path);
      const std::size_t at = text.find("message-");
      if (at == std::string::npos) continue;
      out[std::atoi(text.c_str() + at + 8)] =
          entry.envelope ? FormatQueueEnvelope(*entry.envelope) : "";
    }
    return out;
  }
};

// Twenty messages in flight over a 50 ms round trip: one connection, the
// round trips of a few writes (EHLO, every transaction with QUIT behind
// them) where one message at a time pays one each, and every message in
// sent, to its own recipient, in order.
TEST_F(QueueFlightTest, MessagesInFlightShareTheirRoundTrips) {
  constexpr int kMessages = 20;
  StoreEach(kMessages);
  RawSmtpServer server;
  ASSERT_TRUE(server.Start({"--pipelining", "--chunking"})) << server.error();
  LatencyProxy proxy;
  ASSERT_TRUE(proxy.Start(server.port(), 25)) << proxy.error();
  UseSmtp(proxy.port());
  ProcessResult flush = Run({"--flush"});
  EXPECT_EQ(flush.status, 0) << flush.err;
  EXPECT_EQ(flush.err, "");
  EXPECT_TRUE(Waiting().empty());
  EXPECT_TRUE(Envelopes().empty());
  EXPECT_EQ(Sent().size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(proxy.Count("connections"), 1);
  // EHLO, the transactions and QUIT; a slow (sanitizer) client may split
  // its writes over a few more turns of the relay, never one a message.
  EXPECT_LE(proxy.Count("client_turns"), 6);
  const std::vector<Strings> reached = server.Recipients();
  ASSERT_EQ(reached.size(), static_cast<std::size_t>(kMessages));
  for (int n = 1; n <= kMessages; ++n) {
    EXPECT_EQ(reached[n - 1], Strings{Address(n)}) << n;
  }
  EXPECT_EQ(Count(server.Log(), "QUIT"), 1u);
  const std::string log = ReadWholeFile(log_);
  EXPECT_EQ(Count(log, "\tsent\t250"), static_cast<std::size_t>(kMessages));
}

// A wrong reply or a closed connection at the third of six messages in
// flight: the messages answered before it are in sent (the two before it;
// where the server closed the connection with commands unread, its kernel
// may reset it and the answers already sent may be lost, so fewer); the
// rest wait, their attempt recorded and nothing logged as sent; the next
// flush delivers them.
TEST_F(QueueFlightTest, AWrongReplyInTheWindowLeavesTheRestQueued) {
  struct Row {
    const char* name;
    Strings server;
    bool answers_may_be_lost;
  } rows[] = {
      {"354 to the third message's RCPT",
       {"--rcpt", "a3@example.jp=354 go ahead"},
       false},
      {"a reply that is no SMTP at the third message",
       {"--rcpt", "a3@example.jp=hello"},
       false},
      {"the connection closed at the third message",
       {"--rcpt", "a3@example.jp=<close>"},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QueueFixture::SetUp();
    StoreEach(6);
    RawSmtpServer server;
    Strings options = {"--pipelining", "--chunking"};
    options.insert(options.end(), row.server.begin(), row.server.end());
    ASSERT_TRUE(server.Start(options)) << server.error();
    UseSmtp(server.port());
    ProcessResult flush = Run({"--flush"});
    EXPECT_EQ(flush.status, 75) << flush.err;
    const std::size_t sent = Sent().size();
    if (row.answers_may_be_lost) {
      EXPECT_LE(sent, 2u);
    } else {
      EXPECT_EQ(sent, 2u);
    }
    const std::map<int, std::string> waiting = WaitingByNumber();
    ASSERT_EQ(waiting.size(), 6 - sent);
    Strings owed;
    for (const auto& [n, envelope] : waiting) {
      EXPECT_GT(n, static_cast<int>(sent)) << n;
      EXPECT_EQ(EnvelopeValues(envelope, "attempts"), Strings{"1"}) << n;
      EXPECT_EQ(EnvelopeValues(envelope, "owed"), Strings{Address(n)}) << n;
      owed.push_back(Address(n));
    }
    const std::string log = ReadWholeFile(log_);
    for (int n = 1; n <= 6; ++n) {
      const std::string line = "\t" + Address(n) + "\tsent\t";
      EXPECT_EQ(Count(log, line), n <= static_cast<int>(sent) ? 1u : 0u)
          << n << "\n"
          << log;
    }
    server.Stop();

    RawSmtpServer ready;
    ASSERT_TRUE(ready.Start({"--pipelining", "--chunking"})) << ready.error();
    UseSmtp(ready.port());
    ProcessResult again = Run({"--flush"});
    EXPECT_EQ(again.status, 0) << again.err;
    std::vector<Strings> expected;
    for (const std::string& to : owed) expected.push_back({to});
    EXPECT_EQ(ready.Recipients(), expected);
    EXPECT_TRUE(Waiting().empty());
    EXPECT_EQ(Sent().size(), 6u);
  }
}

// /a with a message in flight: QUIT goes out behind it, so the recipient
// the server puts off with 452 goes in a transaction of a new session
// (where it is put off again, and waits in the queue); the others have
// the message once, in one transaction.
TEST_F(QueueFlightTest, RecipientsPutOffBehindAQuitGoOverANewSession) {
  RawSmtpServer server;
  ASSERT_TRUE(server.Start({"--pipelining", "--chunking", "--rcpt",
                            "c@example.jp=452 4.5.3 Too many recipients"}))
      << server.error();
  UseSmtp(server.port());
  ProcessResult run =
      Run({Mail(1, {"a@example.jp", "b@example.jp", "c@example.jp"}), "/a"});
  EXPECT_EQ(run.status, 0) << run.err;
  // (The raw server keeps the BDAT of a transaction whose one RCPT it put
  // off, with no recipient: nobody has that copy.)
  const std::vector<Strings> reached = server.Recipients();
  ASSERT_FALSE(reached.empty());
  EXPECT_EQ(reached[0], (Strings{"a@example.jp", "b@example.jp"}));
  for (std::size_t i = 1; i < reached.size(); ++i) {
    EXPECT_TRUE(reached[i].empty()) << i;
  }
  const std::string log = server.Log();
  EXPECT_EQ(Count(log, "CONNECT"), 2u) << log;
  EXPECT_EQ(Count(log, "RCPT TO:<c@example.jp>"), 2u) << log;
  EXPECT_EQ(Count(log, "QUIT"), 2u) << log;
  const std::map<int, std::string> waiting = WaitingByNumber();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(EnvelopeValues(waiting.begin()->second, "owed"),
            Strings{"c@example.jp"});
}

// Without CHUNKING, 40 messages over the default six connections at once
// (each 50 ms from the server): six connections, each message delivered
// once to its recipient, all in sent.
TEST_F(QueueFlightTest, SeveralConnectionsDeliverEachMessageOnce) {
  constexpr int kMessages = 40;
  StoreEach(kMessages);
  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  LatencyProxy proxy;
  ASSERT_TRUE(proxy.Start(server.port(), 25)) << proxy.error();
  UseSmtp(proxy.port());
  ProcessResult flush = Run({"--flush"});
  EXPECT_EQ(flush.status, 0) << flush.err;
  EXPECT_EQ(flush.err, "");
  EXPECT_EQ(proxy.Count("connections"), 6);
  std::map<std::string, int> copies;
  for (const ReceivedMessage& m : server.Messages()) {
    ASSERT_EQ(m.rcpt_tos.size(), 1u);
    ++copies[m.rcpt_tos[0]];
  }
  ASSERT_EQ(copies.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [to, n] : copies) EXPECT_EQ(n, 1) << to;
  EXPECT_TRUE(Waiting().empty());
  EXPECT_TRUE(Envelopes().empty());
  EXPECT_EQ(Sent().size(), static_cast<std::size_t>(kMessages));
}

// One of the connections is closed under its message (the server drops it
// at a7's RCPT): that message waits with its attempt recorded, every
// message the server took is in sent and no other waits for it, and the
// next flush delivers what waits, so that each message arrives once.
TEST_F(QueueFlightTest, AConnectionThatDiesLeavesItsMessagesQueued) {
  constexpr int kMessages = 20;
  StoreEach(kMessages);
  TestSmtpServer server;
  ASSERT_TRUE(server.Start({"--drop-at", Address(7)})) << server.error();
  UseSmtp(server.port());
  ProcessResult flush = Run({"--flush"});
  EXPECT_EQ(flush.status, 75) << flush.err;
  const std::map<int, std::string> waiting = WaitingByNumber();
  ASSERT_EQ(waiting.count(7), 1u);
  EXPECT_EQ(EnvelopeValues(waiting.at(7), "attempts"), Strings{"1"});
  const std::vector<ReceivedMessage> first = server.Messages();
  EXPECT_EQ(first.size() + waiting.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(Sent().size(), first.size());
  server.Stop();

  TestSmtpServer ready;
  ASSERT_TRUE(ready.Start()) << ready.error();
  UseSmtp(ready.port());
  ProcessResult again = Run({"--flush"});
  EXPECT_EQ(again.status, 0) << again.err;
  std::map<std::string, int> copies;
  const std::vector<ReceivedMessage> later = ready.Messages();
  for (const std::vector<ReceivedMessage>* got : {&first, &later}) {
    for (const ReceivedMessage& m : *got) {
      for (const std::string& to : m.rcpt_tos) ++copies[to];
    }
  }
  ASSERT_EQ(copies.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [to, n] : copies) EXPECT_EQ(n, 1) << to;
  EXPECT_TRUE(Waiting().empty());
  EXPECT_EQ(Sent().size(), static_cast<std::size_t>(kMessages));
}

// SIGKILL at random points of flushes with messages in flight (a window
// of 4), then a flush to the end: every message reaches both its
// recipients, whole, and a message arrives twice only for a kill, at most
// the window's messages a kill.
TEST_F(QueueFlightTest, FlushesInFlightKilledAtRandomPointsLoseNothing) {
  constexpr int kMessages = 30;
  StoreTwoRecipientMessages(kMessages);
  RawSmtpServer server;
  ASSERT_TRUE(server.Start({"--pipelining", "--chunking", "--lifetime", "300"}))
      << server.error();
  UseSmtp(server.port(), "window=4\n");
  const int kills = KillFlushesAtRandomPoints(
      10, 3030, 4, [&] { return static_cast<int>(server.MessageCount()); });
  ExpectNothingLost(server.Messages(), server.Recipients(), kills, kMessages, 4,
                    /*whole=*/true);
}

// The same over three connections at once to a server without CHUNKING: at
// most three messages a connection on their way when a kill falls (two on
// the connection, one waiting for it).
TEST_F(QueueFlightTest, FlushesOverSeveralConnectionsKilledLoseNothing) {
  constexpr int kMessages = 40;
  StoreTwoRecipientMessages(kMessages);
  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  UseSmtp(server.port(), "connections=3\n");
  const int kills = KillFlushesAtRandomPoints(10, 1403, 6, [&] {
    const std::string text = server.Status();
    const std::size_t pos = text.find("messages=");
    return pos == std::string::npos ? 0 : std::atoi(text.c_str() + pos + 9);
  });
  ExpectNothingLost(server.Messages(), kills, kMessages, 9, /*whole=*/true);
}

}  // namespace
}  // namespace tavrin::testing
