// tavrin --flush keeping sent/ to [Queue] keep_sent=: the newest copies
// stay (the oldest by the time their name starts with go first), also when
// one run sends more than keep_sent; the old copies go while the flush is
// still sending; and a flush killed at any point loses no message and
// leaves sent/ with no fewer than keep_sent copies, the oldest gone first.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "submit/queue/queue_store.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/queue_fixture.h"
#include "tests/support/raw_smtp_server.h"
#include "tests/support/test_smtp_server.h"
#include "tests/support/text.h"

namespace tavrin::testing {
namespace {

using Strings = std::vector<std::string>;

// Sorts sent/ entries ("new/NAME", "cur/NAME") oldest first, as the flush
// does: by the time their name starts with, then by name.
void SortOldestFirst(Strings* entries) {
  std::sort(entries->begin(), entries->end(),
            [](const std::string& a, const std::string& b) {
              const std::string x = a.substr(4), y = b.substr(4);
              const long long tx = std::atoll(x.c_str());
              const long long ty = std::atoll(y.c_str());
              return tx != ty ? tx < ty : x < y;
            });
}

Strings Sorted(Strings entries) {
  std::sort(entries.begin(), entries.end());
  return entries;
}

class QueuePruneTest : public QueueFixture {
 protected:
  QueuePruneTest() : QueueFixture("queue-prune", "taro@example.jp") {}

  // Copies a flush of long ago left in sent/ ("new/NAME" or "cur/NAME").
  void PlantInSent(const Strings& entries) {
    ASSERT_EQ(MakeQueueMaildir(sent_), 0);
    for (const std::string& entry : entries) {
      ASSERT_TRUE(WriteFile(sent_ + "/" + entry, "an old copy\n"));
    }
  }
  // Everything in sent/new/ and sent/cur/, as "new/NAME", sorted.
  Strings SentEntries() {
    Strings out;
    for (const char* sub : {"cur", "new"}) {
      for (const std::string& name : EntriesIn(sent_ + "/" + sub)) {
        out.push_back(std::string(sub) + "/" + name);
      }
    }
    return Sorted(out);
  }
  // The waiting messages as they will be named in sent/.
  Strings WaitingAsSent() {
    Strings out;
    for (const std::string& name : Waiting()) out.push_back("new/" + name);
    return out;
  }
  // The newest keep of entries, sorted by name.
  static Strings Newest(Strings entries, std::size_t keep) {
    SortOldestFirst(&entries);
    if (entries.size() > keep) {
      entries.erase(entries.begin(), entries.end() - static_cast<long>(keep));
    }
    return Sorted(entries);
  }
  static std::string KeepSent(int keep) {
    return "[Queue]\nkeep_sent=" + std::to_string(keep) + "\n";
  }
};

// Each row on fresh folders: copies left in sent/ (in new/ and cur/), a
// flush of `messages`, and sent/ holding the newest keep_sent of them all.
TEST_F(QueuePruneTest, SentKeepsTheNewestKeepSentCopies) {
  const struct {
    const char* label;
    int keep;
    Strings old;
    int messages;
  } cases[] = {
      {"a run that sends more than keep_sent",
       3,
       {"cur/1000000001.a:2,S", "new/1000000002.b"},
       6},
      {"the oldest copies go first",
       4,
       {"cur/1000000001.a:2,S", "new/1000000002.b", "new/1000000003.c"},
       2},
      {"room left", 10, {"cur/1000000001.a:2,S", "new/1000000002.b"}, 3},
      // A copy whose name says it was stored after this run's messages
      // outlives them: the order is by the name, not by the move.
      {"a copy stored after the run's messages",
       2,
       {"new/4000000000.later", "cur/1000000001.a:2,S"},
       3},
  };
  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  std::size_t delivered = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();  // fresh folders, the outbox profile
    for (int i = 0; i < c.messages; ++i) {
      Store(++n, {"r" + std::to_string(n) + "@example.jp"});
    }
    Strings all = WaitingAsSent();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(c.messages));
    PlantInSent(c.old);
    all.insert(all.end(), c.old.begin(), c.old.end());
    UseSmtp(server.port(), KeepSent(c.keep));
    const ProcessResult flush = Run({"--flush"});
    ASSERT_EQ(flush.status, 0) << flush.err;
    delivered += static_cast<std::size_t>(c.messages);
    EXPECT_EQ(server.Messages().size(), delivered);
    EXPECT_EQ(SentEntries(), Newest(all, static_cast<std::size_t>(c.keep)));
    EXPECT_TRUE(Waiting().empty());
    EXPECT_TRUE(Envelopes().empty());
  }
}

// While the server holds the fourth message's reply, the three delivered
// before it have taken the places of the three oldest copies: the flush
// removes old copies as it goes, not after the last message. Then the
// server goes away, the rest waits, and a flush to the end leaves the
// newest five.
TEST_F(QueuePruneTest, OldCopiesGoWhileTheFlushIsSending) {
  constexpr int kMessages = 8;
  for (int n = 1; n <= kMessages; ++n) {
    Store(n, {"r" + std::to_string(n) + "@example.jp"});
  }
  const Strings run = WaitingAsSent();
  const Strings old = {"cur/1000000001.a:2,S", "new/1000000002.b",
                       "cur/1000000003.c", "new/1000000004.d",
                       "new/1000000005.e"};
  PlantInSent(old);
  RawSmtpServer stalling;
  ASSERT_TRUE(stalling.Start({"--pipelining", "--stall-first", "60",
                              "--stall-message", "4", "--lifetime", "120"}))
      << stalling.error();
  UseSmtp(stalling.port(), kOneConnection + KeepSent(5));
  {
    BackgroundTavrin flush(folders_, {"--flush"});
    ASSERT_TRUE(flush.started());
    // The three delivered are in sent/, the three oldest copies gone, while
    // the fourth waits for its reply. (Which three: the flush's order, by
    // when each was queued, not their names'.)
    const auto delivered = [&] {
      Strings expected = {old[3], old[4]};
      const Strings waiting = WaitingAsSent();
      for (const std::string& entry : run) {
        if (std::find(waiting.begin(), waiting.end(), entry) == waiting.end()) {
          expected.push_back(entry);
        }
      }
      return Sorted(expected);
    };
    Strings seen, expected;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (((seen = SentEntries()) != (expected = delivered()) ||
            expected.size() != 5 || stalling.MessageCount() < 4) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(expected.size(), 5u);
    EXPECT_EQ(stalling.MessageCount(), 4u);
    EXPECT_EQ(Waiting().size(), static_cast<std::size_t>(kMessages - 3));
    stalling.Stop();
    EXPECT_NE(flush.Wait(60), 0);
  }
  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  UseSmtp(server.port(), KeepSent(5));
  const ProcessResult last = Run({"--flush"});
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(SentEntries(), Newest(run, 5));
  EXPECT_TRUE(Waiting().empty());
  EXPECT_TRUE(Envelopes().empty());
}

// SIGKILL at random points of flushes that prune as they send: after each
// kill every message is whole in exactly one place (waiting or in sent),
// sent/ holds nothing but those and the old copies, at least keep_sent of
// them, the oldest gone first; a flush to the end leaves the newest
// keep_sent and every message delivered, twice only for a kill.
TEST_F(QueuePruneTest, FlushesKilledWhilePruningLoseNothing) {
  constexpr int kMessages = 30;
  constexpr std::size_t kKeep = 40;
  StoreTwoRecipientMessages(kMessages);
  const Strings run = Waiting();
  const std::set<std::string> run_names(run.begin(), run.end());
  // The old copies in cur/, so that new/ holds only the run's.
  Strings old;
  for (std::size_t i = 0; i < kKeep; ++i) {
    old.push_back("cur/" + std::to_string(1000000000 + i) + ".old:2,S");
  }
  PlantInSent(old);
  const Strings old_sorted = Sorted(old);
  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  UseSmtp(server.port(), kOneConnection + KeepSent(kKeep));
  int looks = 0;
  const auto look = [&] {
    ++looks;
    SCOPED_TRACE("after kill " + std::to_string(looks));
    std::set<std::string> placed;
    for (const std::string& name : Waiting()) {
      EXPECT_TRUE(run_names.count(name)) << name;
      placed.insert(name);
    }
    for (const std::string& name : Sent()) {
      EXPECT_TRUE(run_names.count(name)) << name;
      EXPECT_TRUE(placed.insert(name).second) << name << " in both";
    }
    EXPECT_EQ(placed, run_names);
    // Of the old copies, the newest are left.
    Strings left;
    for (const std::string& name : EntriesIn(sent_ + "/cur")) {
      left.push_back("cur/" + name);
    }
    ASSERT_LE(left.size(), old_sorted.size());
    EXPECT_EQ(left, Strings(old_sorted.end() - static_cast<long>(left.size()),
                            old_sorted.end()));
    EXPECT_GE(left.size() + Sent().size(), kKeep);
    EXPECT_TRUE(Failed().empty());
  };
  const int kills = KillFlushesAtRandomPoints(
      10, 4040, 6,
      [&] {
        const std::string text = server.Status();
        const std::size_t pos = text.find("messages=");
        return pos == std::string::npos ? 0 : std::atoi(text.c_str() + pos + 9);
      },
      look);
  look();
  EXPECT_EQ(EntriesIn(sent_ + "/cur").size(), kKeep - kMessages);
  ExpectNothingLost(server.Messages(), kills, kMessages);
}

}  // namespace
}  // namespace tavrin::testing
