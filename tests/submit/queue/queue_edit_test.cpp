// The store's side of tavrin --retry and --drop: which texts may be queue
// ids, the envelope of a retried message, the order of the steps that move
// a failed message back (each one durable before the next), and what a
// failure at each step leaves.
#include "submit/queue/queue_edit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/message_text.h"
#include "submit/queue/outbox.h"
#include "submit/queue/queue_store.h"
#include "tests/support/files.h"
#include "tests/support/recording_files.h"

namespace tavrin {
namespace {

using testing::RecordingFileSystem;
using Kind = RecordingFileSystem::Kind;

// An id is joined to a folder path, as in queue/ + id, so a text that could name another folder, a
// hidden file or nothing at all must be refused. Control characters are refused too, DEL (0x7f)
// among them. The table goes by exact rules, not by likeness to a Maildir name: "stray" passes.
TEST(QueueIdTest, OnlyPlainNamesCanBeQueueIds) {
  const struct {
    const char* text;
    bool id;
  } cases[] = {
      {"1798838809.M720094P5639Q1.vm", true},
      {"stray", true},
      {"a..b", true},  // ".." inside a name names no other folder
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"../x", false},
      {"new/x", false},
      {"/etc/passwd", false},
      {"x/", false},
      {"a\nb", false},
      {"a\tb", false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LooksLikeQueueId(c.text), c.id) << "[" << c.text << "]";
  }
  // Both sides of the length limit: 255 bytes is the longest file name Linux file systems commonly
  // take, so 256 could not exist as a file.
  EXPECT_TRUE(LooksLikeQueueId(std::string(255, 'x')));
  EXPECT_FALSE(LooksLikeQueueId(std::string(256, 'x')));
}

TEST(QueueIdTest, ARetriedEnvelopeOwesEveryoneNotServedAndIsDueNow) {
  QueueEnvelope failed;
  failed.from = "f@x";
  failed.owed = {"a@x"};
  failed.refused = {"b@x"};
  failed.delivered = {"c@x"};
  failed.queued = 100;
  failed.attempts = 7;
  failed.last_attempt = 150;
  failed.next_attempt = 9000;
  failed.reason = "保存期間を過ぎました";
  failed.reported = true;
  // The retry comes at 5000, before the old next_attempt of 9000. Were that time kept, the message
  // would wait another 4000 seconds.
  const QueueEnvelope e = RetriedEnvelope(failed, 5000);
  EXPECT_EQ(e.from, "f@x");
  // Those still owed come first, then the refused ones; the comparison is of vectors, so the order
  // counts.
  EXPECT_EQ(e.owed, (std::vector<std::string>{"a@x", "b@x"}));
  EXPECT_TRUE(e.refused.empty());
  EXPECT_EQ(e.delivered, std::vector<std::string>{"c@x"});  // never again
  EXPECT_EQ(e.queued, 5000);  // the lifetime counts from the retry
  EXPECT_EQ(e.attempts, 0);
  EXPECT_EQ(e.next_attempt, 0);
  EXPECT_LE(DueTime(e, 5000), 5000);
  EXPECT_EQ(e.reason, "");
  EXPECT_FALSE(e.reported);
}

// Each test starts with one message that has gone the real way: queued in the outbox, then moved
// to failed with its envelope. The outbox folders exist by then, but hold nothing under id_.
class QueueEditStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::MakeTempFolder("queue_edit");
    ASSERT_FALSE(root_.empty());
    folders_ = QueueFoldersOf(root_ + "/outbox");
    QueueEnvelope e;
    e.from = "f@x";
    e.owed = {"a@x"};
    e.queued = 100;
    QueuedMessage stored = QueueInOutbox(
        folders_.outbox, e, MessageString("Subject: s\r\n\r\nbody\r\n"));
    ASSERT_FALSE(stored.failure.failed()) << stored.failure.description;
    id_ = stored.id;
    std::vector<QueueEntry> entries;
    ASSERT_EQ(ListQueue(folders_.outbox, &entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    e.reason = "あきらめました";
    ASSERT_EQ(MoveToFailed(folders_, entries[0], e), 0);
    // Listed again because entry_ must describe the file where it lies now, in failed; the entry
    // from the first listing has the outbox path.
    ASSERT_EQ(ListQueue(folders_.failed, &entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    entry_ = entries[0];
  }

  bool Exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
  }

  std::string root_, id_;
  QueueFolders folders_;
  QueueEntry entry_;
};

TEST_F(QueueEditStoreTest, TheEnvelopeIsDurableBeforeTheMessageMovesBack) {
  const std::string envelope = folders_.outbox + "/queue/" + id_;
  const std::string message = folders_.outbox + "/new/" + id_;
  // Made after SetUp, so the recorded calls are those of the move back alone.
  RecordingFileSystem files;
  ASSERT_EQ(MoveBackFromFailed(folders_, entry_,
                               RetriedEnvelope(*entry_.envelope, 200)),
            0);
  EXPECT_TRUE(files.Durable(envelope));
  EXPECT_TRUE(files.Durable(message));
  EXPECT_TRUE(files.PlacedBefore(envelope, message));
  // failed/new/ is synced after the message left it, and its envelope in
  // failed goes only after that.
  std::ptrdiff_t moved = -1, source_synced = -1, removed = -1;
  // Positions in the call list stand for time. A step that never happened keeps -1, which is not
  // greater than the position of the message's rename, so a missing sync or removal fails the test
  // as a late one would.
  const auto& calls = files.calls();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    const auto at = static_cast<std::ptrdiff_t>(i);
    if (c.kind == Kind::kRename && c.to == message) moved = at;
    if (c.kind == Kind::kSyncFolder && c.path == folders_.failed + "/new") {
      source_synced = at;
    }
    if (c.kind == Kind::kRemove &&
        c.path == folders_.failed + "/queue/" + id_) {
      removed = at;
    }
  }
  EXPECT_GT(source_synced, moved);
  EXPECT_GT(removed, moved);
  EXPECT_TRUE(Exists(message));
  EXPECT_FALSE(Exists(entry_.path));
  EXPECT_FALSE(Exists(folders_.failed + "/queue/" + id_));
  std::vector<QueueEntry> waiting;
  ASSERT_EQ(ListQueue(folders_.outbox, &waiting), 0);
  ASSERT_EQ(waiting.size(), 1u);
  // Stops the test before the next line reads through an absent envelope.
  ASSERT_TRUE(waiting[0].envelope);
  EXPECT_EQ(waiting[0].envelope->attempts, 0);
}

// A failure at any step before the message is in the outbox leaves it
// whole in failed with its envelope, and no envelope in the outbox.
TEST_F(QueueEditStoreTest, AFailedStepLeavesTheMessageInFailed) {
  // n counts the calls of one kind from 0. The move renames twice, the envelope into queue/ and
  // then the message into new/, so kRename 1 is the message's.
  const struct {
    const char* label;
    Kind kind;
    int n;
  } cases[] = {
      {"envelope not written", Kind::kWrite, 0},
      {"envelope not synced", Kind::kSync, 0},
      {"envelope not renamed", Kind::kRename, 0},
      {"message not renamed", Kind::kRename, 1},
  };
  const std::string reason =
      testing::ReadWholeFile(folders_.failed + "/queue/" + id_);
  // The cases share one stored message: each can start only because the one before left it whole
  // in failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int error = 0;
    {
      // Lives for one call, so every case has its own counts and its own single failure, and the
      // checks below run without it.
      RecordingFileSystem files;
      files.Fail(c.kind, c.n, EIO);
      error = MoveBackFromFailed(folders_, entry_,
                                 RetriedEnvelope(*entry_.envelope, 200));
    }
    EXPECT_EQ(error, EIO);
    EXPECT_TRUE(Exists(entry_.path));
    EXPECT_EQ(testing::ReadWholeFile(folders_.failed + "/queue/" + id_),
              reason);
    EXPECT_FALSE(Exists(folders_.outbox + "/new/" + id_));
    EXPECT_FALSE(Exists(folders_.outbox + "/queue/" + id_));
  }
}

// The order matters if the run stops between the two removals: what is left is an envelope without
// a message, never a message whose recipients are unknown.
TEST_F(QueueEditStoreTest, ADropRemovesTheMessageBeforeItsEnvelope) {
  {
    // The message cannot be removed: both stay.
    RecordingFileSystem files;
    files.Fail(Kind::kRemove, 0, EACCES);
    EXPECT_EQ(RemoveQueued(folders_.failed, entry_), EACCES);
  }
  EXPECT_TRUE(Exists(entry_.path));
  EXPECT_TRUE(Exists(folders_.failed + "/queue/" + id_));

  RecordingFileSystem files;
  ASSERT_EQ(RemoveQueued(folders_.failed, entry_), 0);
  ASSERT_GE(files.calls().size(), 2u);
  // The failed removal above cannot show the order, as stopping at the first removal keeps both
  // files whichever comes first. The recorded calls do.
  EXPECT_EQ(files.calls()[0].kind, Kind::kRemove);
  EXPECT_EQ(files.calls()[0].path, entry_.path);
  EXPECT_FALSE(Exists(entry_.path));
  EXPECT_FALSE(Exists(folders_.failed + "/queue/" + id_));
}

}  // namespace
}  // namespace tavrin
