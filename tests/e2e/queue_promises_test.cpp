// What the outbox queue promises across its seams, end to end: each
// recipient of a send split over several sendmail runs gets the message
// exactly once however the runs end, the queue holds envelopes of any size
// a send can make, and what waits is recorded before anything more is sent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/queue_fixture.h"
#include "tests/support/files.h"
#include "tests/support/port_process.h"
#include "tests/support/test_smtp_server.h"
#include "tests/support/text.h"

namespace tavrin::testing {
namespace {

using Strings = std::vector<std::string>;

const std::string kFixtures = TAVRIN_SOURCE_DIR "/tests/fixtures/sendmail/";

Strings Lines(const std::string& text) {
  Strings lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The tab-separated fields of each line of the delivery log.
std::vector<Strings> LogLines(const std::string& log) {
  std::vector<Strings> lines;
  for (const std::string& line : Lines(log)) {
    Strings fields;
    std::string::size_type start = 0, tab;
    while ((tab = line.find('\t', start)) != std::string::npos) {
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    fields.push_back(line.substr(start));
    lines.push_back(fields);
  }
  return lines;
}

Strings Numbered(int count) {
  Strings to;
  for (int i = 1; i <= count; ++i) {
    to.push_back("u" + std::to_string(i) + "@example.jp");
  }
  return to;
}

class QueuePromisesTest : public QueueFixture {
 protected:
  QueuePromisesTest() : QueueFixture("promises", "taro@example.jp") {}

  void SetUp() override {
    QueueFixture::SetUp();
    relay_ = folders_.folder + "/relay";
    ASSERT_EQ(mkdir(relay_.c_str(), 0700), 0);
  }

  void UseSendmail(const std::string& fixture) {
    WriteProfile("transport=sendmail\n[Sendmail]\nprogram=" + kFixtures +
                 fixture + "\n");
  }

  ProcessResult RunWithRelay(const Strings& words) {
    return RunTavrin(folders_, words, {"FAULT_DIR=" + relay_}, "C.UTF-8", 300);
  }

  std::string OnlyEnvelope() {
    Strings names = Envelopes();
    EXPECT_EQ(names.size(), 1u);
    return names.empty()
               ? std::string()
               : ReadWholeFile(folders_.outbox + "/queue/" + names[0]);
  }

  std::string relay_;
};

// 100,000 recipients take several runs of the program (the argument limit);
// the first run takes the message, the later ones fail for now. The queue
// owes the message to exactly the later runs' recipients, and once the
// relay is back one flush brings it to them: nobody gets it twice, nobody
// never.
TEST_F(QueuePromisesTest,
       ASplitSendWhoseLaterRunsFailReachesEachRecipientOnce) {
  const Strings to = Numbered(100000);
  UseSendmail("first_run_only.sh");
  ProcessResult send = RunWithRelay({Mail(1, to)});
  ASSERT_EQ(send.status, 0) << send.err.substr(0, 2000);
  EXPECT_TRUE(Contains(send.err, "に保存しました")) << send.err.substr(0, 2000);
  const int runs = std::stoi(ReadWholeFile(relay_ + "/runs"));
  ASSERT_GE(runs, 2) << "the recipients did not need several runs";
  const Strings first = Lines(ReadWholeFile(relay_ + "/got"));
  ASSERT_GT(first.size(), 0u);
  ASSERT_LT(first.size(), to.size());

  const std::string envelope = OnlyEnvelope();
  const Strings owed = EnvelopeValues(envelope, "owed");
  const Strings delivered = EnvelopeValues(envelope, "delivered");
  EXPECT_EQ(delivered, first);
  EXPECT_EQ(owed.size() + first.size(), to.size());
  EXPECT_EQ(owed.front(), to[first.size()]);
  EXPECT_EQ(owed.back(), to.back());

  ASSERT_TRUE(WriteFile(relay_ + "/healed", ""));
  ProcessResult flush = RunWithRelay({"--flush"});
  EXPECT_EQ(flush.status, 0) << flush.err.substr(0, 2000);
  std::map<std::string, int> copies;
  for (const std::string& rcpt : Lines(ReadWholeFile(relay_ + "/got"))) {
    ++copies[rcpt];
  }
  EXPECT_EQ(copies.size(), to.size());
  int twice = 0;
  for (const auto& [rcpt, n] : copies) twice += n > 1;
  EXPECT_EQ(twice, 0);
  for (const std::string& rcpt : to) {
    if (!copies.count(rcpt)) {
      ADD_FAILURE() << rcpt << " never got the message";
      break;
    }
  }
  EXPECT_TRUE(Waiting().empty());
  EXPECT_TRUE(Envelopes().empty());
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_TRUE(Failed().empty());
  // One line a recipient for the send, one for each the flush served. The
  // send's lines pass the log's size, so the flush began a new file and
  // they are in the rotated one, whole.
  const std::string log = ReadWholeFile(log_ + ".1") + ReadWholeFile(log_);
  EXPECT_EQ(Count(log, "\tsent\taccepted\t"), to.size());
  EXPECT_EQ(Count(log, "\tdeferred\t451 4.3.0 relay gone for now"),
            owed.size());
}

// A send split into 10 SMTP transactions (max_recipients=100): each
// recipient's log line carries the answer of its own transaction.
TEST_F(QueuePromisesTest,
       EachRecipientIsLoggedWithTheReplyOfItsOwnTransaction) {
  TestSmtpServer server;
  ASSERT_TRUE(server.Start({"--queued-as"})) << server.error();
  UseSmtp(server.port(), "max_recipients=100\n");
  const Strings to = Numbered(1000);
  ProcessResult send = Run({Mail(1, to)});
  ASSERT_EQ(send.status, 0) << send.err;
  const std::vector<ReceivedMessage> got = server.Messages();
  ASSERT_EQ(got.size(), 10u);
  std::map<std::string, std::string> reply_of;
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].rcpt_tos.size(), 100u);
    for (const std::string& rcpt : got[k].rcpt_tos) {
      reply_of[rcpt] = "250 2.0.0 Ok: queued as Q" + std::to_string(k + 1);
    }
  }
  const std::string message_id = HeaderValue(got[0].content, "Message-ID");
  const std::vector<Strings> lines = LogLines(ReadWholeFile(log_));
  ASSERT_EQ(lines.size(), to.size());
  for (const Strings& f : lines) {
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[1], message_id);
    EXPECT_EQ(f[3], "sent");
    EXPECT_EQ(f[4], reply_of[f[2]]) << f[2];
    EXPECT_EQ(f[5], "-");  // sent at once, never queued
  }
}

// Every line of a flush names its message and queue id and carries the
// time of its own result: a server that takes a second for each message
// shows in the times; a server that is down still leaves each message's
// Message-ID on its lines.
TEST_F(QueuePromisesTest, AFlushLogsEachResultWithItsMessageAndTime) {
  for (int n = 1; n <= 3; ++n) Store(n, {"a@example.jp", "b@example.jp"});
  std::map<std::string, std::string> id_of;  // queue id -> Message-ID
  for (const std::string& name : Waiting()) {
    id_of[name] = HeaderValue(ReadWholeFile(folders_.outbox + "/new/" + name),
                              "Message-ID");
  }
  // Storing in the outbox logged each recipient with its message.
  std::vector<Strings> stored = LogLines(ReadWholeFile(log_));
  ASSERT_EQ(stored.size(), 6u);
  for (const Strings& f : stored) {
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[3], "stored");
    ASSERT_TRUE(id_of.count(f[5])) << f[5];
    EXPECT_EQ(f[1], id_of[f[5]]);
  }
  ASSERT_TRUE(WriteFile(log_, ""));
  UseSmtp(testing::FreePort());
  ProcessResult down = Run({"--flush"});
  EXPECT_EQ(down.status, 75) << down.err;
  std::vector<Strings> lines = LogLines(ReadWholeFile(log_));
  ASSERT_EQ(lines.size(), 6u);
  for (const Strings& f : lines) {
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[3], "deferred");
    ASSERT_TRUE(id_of.count(f[5])) << f[5];
    EXPECT_EQ(f[1], id_of[f[5]]);
  }

  TestSmtpServer server;
  ASSERT_TRUE(server.Start({"--stall-after-data", "1.1"})) << server.error();
  UseSmtp(server.port());
  ASSERT_TRUE(WriteFile(log_, ""));
  ProcessResult flush = Run({"--flush"});
  EXPECT_EQ(flush.status, 0) << flush.err;
  lines = LogLines(ReadWholeFile(log_));
  ASSERT_EQ(lines.size(), 6u);
  for (const Strings& f : lines) {
    EXPECT_EQ(f[3], "sent");
    EXPECT_EQ(f[1], id_of[f[5]]);
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_LE(lines[i - 1][0], lines[i][0]);
  }
  EXPECT_LT(lines.front()[0], lines.back()[0]);
}

// An outbox that others may write to (a 0777 [Outbox] folder=, owned by
// another user where the test can give it away) is refused by the flush,
// the listing and the send alike: what another user planted there (new/evil
// with queue/evil) is never sent as this user's mail.
TEST_F(QueuePromisesTest, AnOutboxOthersCanWriteIsRefused) {
  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  const std::string outbox = folders_.folder + "/shared-outbox";
  for (const char* sub : {"", "/tmp", "/new", "/cur", "/queue"}) {
    ASSERT_EQ(mkdir((outbox + sub).c_str(), 0700), 0);
  }
  ASSERT_EQ(chmod(outbox.c_str(), 0777), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(outbox.c_str(), 65534, 65534), 0);
  }
  ASSERT_TRUE(WriteFile(outbox + "/new/evil",
                        "From: taro@example.jp\nSubject: evil\n\nevil\n"));
  ASSERT_TRUE(WriteFile(outbox + "/queue/evil",
                        "tavrin-queue 1\nfrom=taro@example.jp\n"
                        "owed=victim@example.jp\nqueued=1\n"));
  UseSmtp(server.port(), "[Outbox]\nfolder=" + outbox + "\n");

  ProcessResult flush = Run({"--flush"});
  EXPECT_EQ(flush.status, 74) << flush.err;
  EXPECT_TRUE(Contains(flush.err, outbox)) << flush.err;
  ProcessResult list = Run({"--queue"});
  EXPECT_EQ(list.status, 74) << list.err;
  EXPECT_FALSE(Contains(list.out, "evil")) << list.out;
  WriteProfile("[Outbox]\nfolder=" + outbox + "\n");
  ProcessResult send = Run({Mail(1, {"a@example.jp"})});
  EXPECT_EQ(send.status, 69) << send.err;
  EXPECT_TRUE(Contains(send.err, outbox)) << send.err;
  EXPECT_TRUE(server.Messages().empty());
  EXPECT_EQ(FilesIn(outbox + "/new"), Strings{"evil"});
}

// A FIFO in place of an envelope, and one in place of a message, never hold
// the flush (and the queue's lock) waiting for a writer: each message is
// moved to failed with the reason, and the run ends.
TEST_F(QueuePromisesTest, AFifoInTheQueueDoesNotHoldTheFlush) {
  Store(1, {"a@example.jp"});
  Store(2, {"b@example.jp"});
  const Strings waiting = Waiting();
  ASSERT_EQ(waiting.size(), 2u);
  const std::string envelope = folders_.outbox + "/queue/" + waiting[0];
  ASSERT_EQ(unlink(envelope.c_str()), 0);
  ASSERT_EQ(mkfifo(envelope.c_str(), 0600), 0);
  const std::string message = folders_.outbox + "/new/" + waiting[1];
  ASSERT_EQ(unlink(message.c_str()), 0);
  ASSERT_EQ(mkfifo(message.c_str(), 0600), 0);
  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  UseSmtp(server.port());
  ProcessResult flush = RunTavrin(folders_, {"--flush"}, {}, "C.UTF-8", 30);
  EXPECT_FALSE(flush.killed);
  EXPECT_EQ(flush.status, 67) << flush.err;
  EXPECT_TRUE(Contains(flush.err, "普通のファイルではありません")) << flush.err;
  EXPECT_TRUE(server.Messages().empty());
}

// A profile that cannot be used is named by every mode, with the line and
// the key, and nothing is read or sent with defaults it does not say.
TEST_F(QueuePromisesTest, EveryModeNamesTheProfilesFault) {
  const std::string profile = folders_.config + "/tavrin/mailprofile.ini";
  const struct {
    const char* label;
    const char* lines;
    const char* says;
  } cases[] = {
      {"a misspelt key", "trasnport=smtp\n",
       "の 3 行目: [Mail] のキー trasnport"},
      {"a flag it does not take", "[Queue]\nenabled=maybe\n",
       "の 4 行目: [Queue] enabled=maybe は使えません"},
      {"a duration without its unit", "[Queue]\nlifetime=5 days\n",
       "の 4 行目: [Queue] lifetime=5 days は使えません"},
  };
  Store(1, {"a@example.jp"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteProfile(c.lines);
    const std::string want = "メールプロファイル " + profile + " " + c.says;
    for (const Strings& words :
         {Strings{"--flush"}, Strings{"--flush", "--due"}, Strings{"--queue"},
          Strings{Mail(2, {"b@example.jp"})}}) {
      ProcessResult run = Run(words);
      EXPECT_EQ(run.status, 69) << words[0] << ": " << run.err;
      EXPECT_TRUE(Contains(run.err, want)) << words[0] << ": " << run.err;
      EXPECT_TRUE(run.out.empty()) << run.out;
    }
  }
  EXPECT_EQ(Waiting().size(), 1u);
}

// Numbers out of range in an envelope (a forged or damaged file) make it
// unreadable, never arithmetic that overflows: the message moves to failed
// with the reason, and the listing and the flush run through (the
// sanitizer build checks there is no overflow on the way).
TEST_F(QueuePromisesTest, AnEnvelopeWithNumbersOutOfRangeIsDamaged) {
  const struct {
    const char* label;
    const char* lines;
  } cases[] = {
      {"attempts at INT_MAX", "queued=1766220000\nattempts=2147483647\n"},
      {"the smallest time", "queued=-9223372036854775808\n"},
      {"a next attempt at the end of time",
       "queued=1766220000\nnext_attempt=9223372036854775807\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Store(++n, {"a@example.jp"});
    const Strings waiting = Waiting();
    ASSERT_EQ(waiting.size(), 1u);
    ASSERT_TRUE(WriteFile(folders_.outbox + "/queue/" + waiting[0],
                          "tavrin-queue 1\nfrom=taro@example.jp\n"
                          "owed=a@example.jp\n" +
                              std::string(c.lines)));
    ProcessResult list = Run({"--queue"});
    // 75: it waits; 67 once failed/ holds the cases before it.
    EXPECT_EQ(list.status, n == 1 ? 75 : 67) << list.err;
    EXPECT_TRUE(Contains(list.out, "形式が正しくありません")) << list.out;
    TestSmtpServer server;
    ASSERT_TRUE(server.Start()) << server.error();
    UseSmtp(server.port());
    ProcessResult flush = Run({"--flush"});
    EXPECT_EQ(flush.status, 67) << flush.err;
    EXPECT_TRUE(server.Messages().empty());
    EXPECT_TRUE(Waiting().empty());
    UseOutbox();
  }
  EXPECT_EQ(Failed().size(), std::size(cases));
}

}  // namespace
}  // namespace tavrin::testing
