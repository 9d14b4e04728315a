// tavrin --retry and --drop through the binary: a failed message back into
// the queue, due at once, and delivered by the next flush; every failed one
// with "all"; queued and failed messages removed with their envelopes; ids
// that name nothing the queue lists refused without touching a file; the
// queue's lock honoured; each step in the delivery log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/queue_fixture.h"
#include "tests/support/test_smtp_server.h"
#include "tests/support/text.h"

namespace tavrin::testing {
namespace {

using Strings = std::vector<std::string>;

class QueueEditTest : public QueueFixture {
 protected:
  QueueEditTest() : QueueFixture("queue-edit", "taro@example.jp") {}

  // Stores mail n to `to` and has a flush give up on it (its lifetime
  // passed); returns its queue id, now in failed.
  std::string FailedMessage(int n, const Strings& to) {
    const Strings before = Waiting();
    Store(n, to);
    std::string id;
    for (const std::string& name : Waiting()) {
      if (std::find(before.begin(), before.end(), name) == before.end()) {
        id = name;
      }
    }
    const std::string path = folders_.outbox + "/queue/" + id;
    std::string envelope = ReadWholeFile(path);
    const std::string queued = EnvelopeValues(envelope, "queued").at(0);
    envelope.replace(
        envelope.find("queued=" + queued), 7 + queued.size(),
        "queued=" + std::to_string(std::time(nullptr) - 6 * 86400));
    EXPECT_TRUE(WriteFile(path, envelope));
    // An expired message moves to failed before any transport is opened,
    // so the outbox profile serves.
    const ProcessResult flush = Run({"--flush"});
    EXPECT_EQ(flush.status, 67) << flush.err;
    EXPECT_TRUE(Has(Failed(), id)) << id;
    return id;
  }

  static bool Has(const Strings& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  }
};

TEST_F(QueueEditTest, ARetriedMessageIsDueAtOnceAndTheNextFlushDeliversIt) {
  const std::string id = FailedMessage(1, {"a@example.jp", "b@example.jp"});
  ASSERT_TRUE(::access((failed_ + "/queue/" + id).c_str(), F_OK) == 0);

  const ProcessResult retry = Run({"--retry", id});
  EXPECT_EQ(retry.status, 0) << retry.err;
  EXPECT_TRUE(Contains(retry.out, id)) << retry.out;
  // Whole in one place: the outbox, with its envelope; nothing in failed.
  EXPECT_EQ(Waiting(), Strings{id});
  EXPECT_TRUE(Failed().empty());
  EXPECT_NE(::access((failed_ + "/queue/" + id).c_str(), F_OK), 0);
  const std::string envelope = ReadWholeFile(folders_.outbox + "/queue/" + id);
  EXPECT_EQ(EnvelopeValues(envelope, "attempts"), Strings{"0"}) << envelope;
  EXPECT_EQ(EnvelopeValues(envelope, "next_attempt"), Strings{"0"}) << envelope;
  EXPECT_EQ(EnvelopeValues(envelope, "owed"),
            (Strings{"a@example.jp", "b@example.jp"}));
  EXPECT_TRUE(EnvelopeValues(envelope, "reason").empty()) << envelope;
  const std::string log = ReadWholeFile(log_);
  for (const char* to : {"a@example.jp", "b@example.jp"}) {
    EXPECT_EQ(Count(log, std::string("\t") + to +
                             "\tretried\ttavrin --retry\t" + id + "\n"),
              1u)
        << log;
  }

  const ProcessResult list = Run({"--queue"});
  EXPECT_EQ(list.status, 75) << list.err;
  EXPECT_TRUE(Contains(list.out, "次の試行: すぐ")) << list.out;

  // Due at once: even the timer's --due flush sends it.
  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  UseSmtp(server.port());
  const ProcessResult flush = Run({"--flush", "--due"});
  EXPECT_EQ(flush.status, 0) << flush.err;
  ASSERT_EQ(server.Messages().size(), 1u);
  EXPECT_EQ(server.Messages()[0].rcpt_tos,
            (Strings{"a@example.jp", "b@example.jp"}));
  EXPECT_EQ(Sent(), Strings{id});
}

TEST_F(QueueEditTest, RetryAllMovesEveryFailedMessage) {
  const std::string one = FailedMessage(1, {"a@example.jp"});
  const std::string two = FailedMessage(2, {"b@example.jp"});
  const ProcessResult retry = Run({"--retry", "all"});
  EXPECT_EQ(retry.status, 0) << retry.err;
  Strings waiting = Waiting();
  std::sort(waiting.begin(), waiting.end());
  Strings both = {one, two};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(waiting, both);
  EXPECT_TRUE(Failed().empty());
  EXPECT_EQ(Count(ReadWholeFile(log_), "\tretried\t"), 2u);

  // Nothing left to retry: no news, no failure.
  const ProcessResult again = Run({"--retry", "all"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(Contains(again.out, "送信できなかったメールはありません"))
      << again.out;
  EXPECT_EQ(Count(ReadWholeFile(log_), "\tretried\t"), 2u);
}

// What --retry and --drop refuse, and that nothing in or beside the queue
// changes for it: ids with "/" or "..", ids no listing has, a message that
// still waits given to --retry, missing or extra words.
TEST_F(QueueEditTest, IdsThatNameNoListedMessageAreRefused) {
  const std::string failed = FailedMessage(1, {"a@example.jp"});
  Store(2, {"b@example.jp"});
  Strings waiting = Waiting();
  ASSERT_EQ(waiting.size(), 1u);
  const std::string queued = waiting[0];
  // Files an id could reach if it were taken as a path.
  const std::string victim = folders_.folder + "/victim";
  ASSERT_TRUE(WriteFile(victim, "keep me\n"));
  ASSERT_TRUE(WriteFile(folders_.outbox + "/queue/.hidden", "x\n"));
  const std::string relative = "../../../" + victim.substr(1);
  const struct {
    const char* label;
    Strings words;
    int status;
    const char* says;
  } cases[] = {
      {"retry unknown",
       {"--retry", "1798838809.M1P1Q1.nohost"},
       66,
       "ありません"},
      {"drop unknown", {"--drop", "nosuch"}, 66, "ありません"},
      {"retry with slash",
       {"--retry", "new/" + failed},
       66,
       "ID ではありません"},
      {"drop with slash", {"--drop", victim}, 66, "ID ではありません"},
      {"drop dot dot", {"--drop", ".."}, 66, "ID ではありません"},
      {"drop relative path", {"--drop", relative}, 66, "ID ではありません"},
      {"retry dot dot", {"--retry", "../failed"}, 66, "ID ではありません"},
      {"drop hidden file", {"--drop", ".hidden"}, 66, "ID ではありません"},
      {"retry empty", {"--retry", ""}, 66, "ID ではありません"},
      {"retry a waiting message",
       {"--retry", queued},
       66,
       "送信を待っているメール"},
      {"retry without id", {"--retry"}, 64, "all"},
      {"drop without id", {"--drop"}, 64, "ID"},
      {"drop two ids", {"--drop", queued, failed}, 64, "ひとつだけ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ProcessResult run = Run(c.words);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(Contains(run.err, c.says)) << run.err;
    EXPECT_EQ(Waiting(), Strings{queued});
    EXPECT_EQ(Failed(), Strings{failed});
    EXPECT_EQ(ReadWholeFile(victim), "keep me\n");
    EXPECT_EQ(ReadWholeFile(folders_.outbox + "/queue/.hidden"), "x\n");
    EXPECT_FALSE(ReadWholeFile(folders_.outbox + "/queue/" + queued).empty());
    EXPECT_FALSE(ReadWholeFile(failed_ + "/queue/" + failed).empty());
  }
  EXPECT_EQ(Count(ReadWholeFile(log_), "\tretried\t"), 0u);
  EXPECT_EQ(Count(ReadWholeFile(log_), "\tdropped\t"), 0u);
}

TEST_F(QueueEditTest, DropRemovesAQueuedOrAFailedMessageWithItsEnvelope) {
  const std::string failed = FailedMessage(1, {"a@example.jp"});
  Store(2, {"b@example.jp", "c@example.jp"});
  const std::string queued = Waiting().at(0);
  const struct {
    const char* label;
    std::string id;
    std::string maildir;
    Strings to;
  } cases[] = {
      {"queued", queued, folders_.outbox, {"b@example.jp", "c@example.jp"}},
      {"failed", failed, failed_, {"a@example.jp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ProcessResult drop = Run({"--drop", c.id});
    EXPECT_EQ(drop.status, 0) << drop.err;
    EXPECT_TRUE(Contains(drop.out, c.id)) << drop.out;
    EXPECT_TRUE(FilesIn(c.maildir + "/new").empty());
    EXPECT_NE(::access((c.maildir + "/queue/" + c.id).c_str(), F_OK), 0);
    const std::string log = ReadWholeFile(log_);
    for (const std::string& to : c.to) {
      EXPECT_EQ(
          Count(log, "\t" + to + "\tdropped\ttavrin --drop\t" + c.id + "\n"),
          1u)
          << log;
    }
    // Gone: a second drop finds nothing.
    EXPECT_EQ(Run({"--drop", c.id}).status, 66);
  }
  const ProcessResult list = Run({"--queue"});
  EXPECT_EQ(list.status, 0) << list.out;
}

// A failed message whose copy also waits in the outbox (a move to failed
// across file systems that a crash cut short) is never moved over that
// copy: the waiting one's envelope may say who has it already.
TEST_F(QueueEditTest, ARetryNeverReplacesACopyThatWaits) {
  const std::string id = FailedMessage(1, {"a@example.jp"});
  const std::string message = ReadWholeFile(failed_ + "/new/" + id);
  const std::string envelope =
      "tavrin-queue 1\nfrom=taro@example.jp\n"
      "owed=a@example.jp\nqueued=" +
      std::to_string(std::time(nullptr)) + "\nattempts=3\n";
  ASSERT_TRUE(WriteFile(folders_.outbox + "/new/" + id, message));
  ASSERT_TRUE(WriteFile(folders_.outbox + "/queue/" + id, envelope));
  const struct {
    const char* word;
    int status;
    const char* says;
  } cases[] = {
      {"", 66, "送信を待っているメール"},
      {"all", 74, "送り直しません"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const ProcessResult retry = Run({"--retry", *c.word ? c.word : id});
    EXPECT_EQ(retry.status, c.status) << retry.err;
    EXPECT_TRUE(Contains(retry.err, c.says)) << retry.err;
    EXPECT_EQ(ReadWholeFile(folders_.outbox + "/queue/" + id), envelope);
    EXPECT_EQ(Failed(), Strings{id});
    EXPECT_EQ(Waiting(), Strings{id});
  }
}

// A retry or a drop waits for a running flush: it takes the queue's lock
// (an flock on outbox/queue/), as the flush does.
TEST_F(QueueEditTest, ADropWaitsForTheQueuesLock) {
  Store(1, {"a@example.jp"});
  const std::string id = Waiting().at(0);
  const int folder =
      ::open((folders_.outbox + "/queue").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::flock(folder, LOCK_EX), 0);
  BackgroundTavrin drop(folders_, {"--drop", id});
  ASSERT_TRUE(drop.started());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Waiting(), Strings{id});  // still held off
  ::flock(folder, LOCK_UN);
  ::close(folder);
  EXPECT_EQ(drop.Wait(30), 0);
  EXPECT_TRUE(Waiting().empty());
  EXPECT_TRUE(Envelopes().empty());
}

// A retry whose move cannot be made (outbox/new/ not writable) leaves the
// message whole in failed with its envelope, and no envelope in the outbox
// without its message; a drop that cannot remove it leaves both. Needs a
// user the folders' modes hold back.
TEST_F(QueueEditTest, ARetryThatCannotMoveLeavesTheMessageInFailed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes to any folder";
  const std::string id = FailedMessage(1, {"a@example.jp"});
  const std::string reason = ReadWholeFile(failed_ + "/queue/" + id);
  ASSERT_EQ(::chmod((folders_.outbox + "/new").c_str(), 0500), 0);
  const ProcessResult retry = Run({"--retry", id});
  ::chmod((folders_.outbox + "/new").c_str(), 0700);
  EXPECT_EQ(retry.status, 74) << retry.err;
  EXPECT_TRUE(Contains(retry.err, "送信箱に戻せません")) << retry.err;
  EXPECT_EQ(Failed(), Strings{id});
  EXPECT_EQ(ReadWholeFile(failed_ + "/queue/" + id), reason);
  EXPECT_TRUE(Waiting().empty());
  EXPECT_TRUE(Envelopes().empty());
  EXPECT_EQ(Count(ReadWholeFile(log_), "\tretried\t"), 0u);

  // A drop that cannot remove the message keeps its envelope too.
  ASSERT_EQ(::chmod((failed_ + "/new").c_str(), 0500), 0);
  const ProcessResult drop = Run({"--drop", id});
  ::chmod((failed_ + "/new").c_str(), 0700);
  EXPECT_EQ(drop.status, 74) << drop.err;
  EXPECT_TRUE(Contains(drop.err, "削除できません")) << drop.err;
  EXPECT_EQ(Failed(), Strings{id});
  EXPECT_EQ(ReadWholeFile(failed_ + "/queue/" + id), reason);
  EXPECT_EQ(Count(ReadWholeFile(log_), "\tdropped\t"), 0u);
}

}  // namespace
}  // namespace tavrin::testing
