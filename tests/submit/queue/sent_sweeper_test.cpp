// The removals of a flush's SentSweeper: each moved message's envelope,
// and, of the copies sent/ held before the first move, exactly those that
// keep newer copies have taken the place of; nothing else in sent/, and
// nothing outside it.
#include "submit/queue/sent_sweeper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "submit/queue/queue_store.h"
#include "tests/support/files.h"

namespace tavrin {
namespace {

using Strings = std::vector<std::string>;

// sent/'s new/ and cur/ entries as "new/NAME", sorted.
Strings SentEntries(const QueueFolders& folders) {
  Strings out;
  for (const char* sub : {"cur", "new"}) {
    for (const std::string& name :
         testing::EntriesIn(folders.sent + "/" + sub)) {
      out.push_back(std::string(sub) + "/" + name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SentSweeperTest, RemovesTheEnvelopesAndTheOldCopiesCertainToGo) {
  const struct {
    const char* label;
    int keep;
    Strings listed;  // in sent/ before the first move
    Strings moved;   // moved into sent/new/ in this order
    Strings left;    // of sent/ after Drain, sorted
  } cases[] = {
      {"each moved copy takes the place of the oldest",
       3,
       {"cur/100.a:2,S", "new/200.b", "new/300.c"},
       {"1000.x", "1001.y"},
       {"new/1000.x", "new/1001.y", "new/300.c"}},
      {"room left",
       5,
       {"cur/100.a:2,S", "new/200.b", "new/300.c"},
       {"1000.x", "1001.y"},
       {"cur/100.a:2,S", "new/1000.x", "new/1001.y", "new/200.b", "new/300.c"}},
      {"a listing beyond keep already",
       1,
       {"cur/100.a:2,S", "new/200.b", "new/300.c"},
       {"1000.x"},
       {"new/1000.x"}},
      {"a moved copy counts for the listed ones stored before it",
       2,
       {"new/100.a", "new/300.c"},
       {"200.x"},
       {"new/200.x", "new/300.c"}},
      // Stored before every listed one: whether it outlives them is for
      // the pruning at the end to say.
      {"a moved copy older than the listing counts for none of it",
       2,
       {"new/300.c", "new/400.d"},
       {"100.x"},
       {"new/100.x", "new/300.c", "new/400.d"}},
      // 500.b sorts before 500.c, 500.d after it: only 500.d counts.
      {"the same second: by name",
       2,
       {"new/500.a", "new/500.c"},
       {"500.b", "500.d"},
       {"new/500.b", "new/500.c", "new/500.d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string root = testing::MakeTempFolder("sweeper");
    const QueueFolders folders = QueueFoldersOf(root + "/outbox");
    ASSERT_EQ(MakeQueueMaildir(folders.outbox), 0);
    ASSERT_EQ(MakeQueueMaildir(folders.sent), 0);
    for (const std::string& name : c.listed) {
      ASSERT_TRUE(testing::WriteFile(folders.sent + "/" + name, "old"));
    }
    ASSERT_TRUE(testing::WriteFile(folders.outbox + "/queue/999.other", "e"));
    {
      SentSweeper sweeper(folders, c.keep);
      for (const std::string& id : c.moved) {
        sweeper.BeforeMove();
        ASSERT_TRUE(testing::WriteFile(folders.outbox + "/queue/" + id, "e"));
        ASSERT_TRUE(testing::WriteFile(folders.sent + "/new/" + id, "copy"));
        sweeper.Moved(id);
      }
      sweeper.Drain();
      EXPECT_EQ(SentEntries(folders), c.left);
      EXPECT_EQ(testing::EntriesIn(folders.outbox + "/queue"),
                Strings{"999.other"});
    }
  }
}

// Only the regular files of sent/'s new/ and cur/ count and go: a hidden
// file, a folder and a link there stay, and so does what the link points
// to, and the outbox's own messages.
TEST(SentSweeperTest, LeavesWhatIsNoCopyOfSent) {
  const std::string root = testing::MakeTempFolder("sweeper-odd");
  const QueueFolders folders = QueueFoldersOf(root + "/outbox");
  ASSERT_EQ(MakeQueueMaildir(folders.outbox), 0);
  ASSERT_EQ(MakeQueueMaildir(folders.sent), 0);
  ASSERT_TRUE(testing::WriteFile(folders.sent + "/new/100.a", "old"));
  ASSERT_TRUE(testing::WriteFile(folders.sent + "/new/.50.hidden", "x"));
  ASSERT_EQ(::mkdir((folders.sent + "/cur/60.folder").c_str(), 0700), 0);
  ASSERT_TRUE(testing::WriteFile(root + "/70.target", "mine"));
  ASSERT_EQ(::symlink((root + "/70.target").c_str(),
                      (folders.sent + "/new/70.link").c_str()),
            0);
  ASSERT_TRUE(testing::WriteFile(folders.outbox + "/new/80.waits", "w"));
  SentSweeper sweeper(folders, 1);
  sweeper.BeforeMove();
  ASSERT_TRUE(testing::WriteFile(folders.sent + "/new/1000.x", "copy"));
  sweeper.Moved("1000.x");
  sweeper.Drain();
  EXPECT_EQ(SentEntries(folders), (Strings{"cur/60.folder", "new/.50.hidden",
                                           "new/1000.x", "new/70.link"}));
  EXPECT_EQ(testing::ReadWholeFile(root + "/70.target"), "mine");
  EXPECT_EQ(testing::FilesIn(folders.outbox + "/new"), Strings{"80.waits"});
}

// A sweeper that is drained and given more keeps going where it was, and
// one that never saw a move removes nothing.
TEST(SentSweeperTest, GoesOnAfterADrainAndIdleRemovesNothing) {
  const std::string root = testing::MakeTempFolder("sweeper-again");
  const QueueFolders folders = QueueFoldersOf(root + "/outbox");
  ASSERT_EQ(MakeQueueMaildir(folders.outbox), 0);
  ASSERT_EQ(MakeQueueMaildir(folders.sent), 0);
  for (const char* name : {"new/100.a", "new/200.b"}) {
    ASSERT_TRUE(testing::WriteFile(folders.sent + "/" + name, "old"));
  }
  { SentSweeper idle(folders, 0); }
  EXPECT_EQ(SentEntries(folders), (Strings{"new/100.a", "new/200.b"}));
  SentSweeper sweeper(folders, 2);
  for (const char* id : {"1000.x", "1001.y"}) {
    sweeper.BeforeMove();
    ASSERT_TRUE(testing::WriteFile(folders.sent + "/new/" + id, "copy"));
    sweeper.Moved(id);
    sweeper.Drain();
  }
  EXPECT_EQ(SentEntries(folders), (Strings{"new/1000.x", "new/1001.y"}));
}

// The pruning at the end takes a fresh listing, the run's copies with it,
// and leaves the newest keep of them all: a few removals, and more than
// the few it does without threads.
TEST(SentSweeperTest, PruneToKeepLeavesTheNewestKeep) {
  const struct {
    const char* label;
    int copies;
    int keep;
  } cases[] = {
      {"a few beyond keep", 5, 3},
      {"many beyond keep", 200, 10},
      {"none beyond keep", 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string root = testing::MakeTempFolder("sweeper-prune");
    const QueueFolders folders = QueueFoldersOf(root + "/outbox");
    ASSERT_EQ(MakeQueueMaildir(folders.outbox), 0);
    ASSERT_EQ(MakeQueueMaildir(folders.sent), 0);
    Strings all;
    for (int i = 0; i < c.copies; ++i) {
      // Every other one in cur/, with its info suffix.
      const std::string entry =
          i % 2 ? "cur/" + std::to_string(1000 + i) + ".a:2,S"
                : "new/" + std::to_string(1000 + i) + ".b";
      ASSERT_TRUE(testing::WriteFile(folders.sent + "/" + entry, "old"));
      all.push_back(entry);
    }
    SentSweeper sweeper(folders, c.keep);
    sweeper.BeforeMove();
    ASSERT_TRUE(testing::WriteFile(folders.sent + "/new/5000.x", "copy"));
    sweeper.Moved("5000.x");
    sweeper.Drain();
    ASSERT_TRUE(testing::WriteFile(folders.sent + "/new/6000.y", "copy"));
    sweeper.PruneToKeep();
    all.push_back("new/5000.x");
    all.push_back("new/6000.y");
    // all is oldest first: the names' times grow with i.
    Strings newest(all.end() - std::min<long>(c.keep, all.size()), all.end());
    std::sort(newest.begin(), newest.end());
    EXPECT_EQ(SentEntries(folders), newest);
  }
}

}  // namespace
}  // namespace tavrin
