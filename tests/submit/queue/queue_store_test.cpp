// The queue's envelope format and its store in the outbox Maildir.
#include "submit/queue/queue_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "submit/mail_profile.h"
#include "submit/queue/outbox.h"
#include "submit/queue/queue_envelope.h"
#include "submit/queue/queueing_transport.h"
#include "tests/support/files.h"
#include "tests/support/test_smtp_server.h"
#include "tests/support/text.h"

namespace tavrin {
namespace {

TEST(QueueEnvelopeTest, RoundTripsAndRejectsDamage) {
  QueueEnvelope e;
  e.from = "taro@example.jp";
  e.owed = {"a@example.jp", "b@example.jp"};
  e.delivered = {"c@example.jp"};
  e.refused = {"d@example.jp"};
  e.queued = 1766220000;
  e.attempts = 3;
  e.last_attempt = 1766220300;
  e.next_attempt = 1766221500;
  e.last_reply = "452 4.5.3 Too\r\nmany";
  e.reason = "理由";
  e.reported = true;
  const std::string text = FormatQueueEnvelope(e);
  // A reply cannot start a line of its own.
  EXPECT_NE(text.find("last_reply=452 4.5.3 Too??many\n"), std::string::npos);
  std::optional<QueueEnvelope> back = ParseQueueEnvelope(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->from, e.from);
  EXPECT_EQ(back->owed, e.owed);
  EXPECT_EQ(back->delivered, e.delivered);
  EXPECT_EQ(back->refused, e.refused);
  EXPECT_EQ(back->queued, e.queued);
  EXPECT_EQ(back->attempts, 3);
  EXPECT_EQ(back->last_attempt, e.last_attempt);
  EXPECT_EQ(back->next_attempt, e.next_attempt);
  EXPECT_EQ(back->last_reply, "452 4.5.3 Too??many");
  EXPECT_EQ(back->reason, e.reason);
  EXPECT_TRUE(back->reported);

  const std::string errors[] = {
      "",
      "tavrin-queue 2\nfrom=a@b\nqueued=1\n",
      "tavrin-queue 1\nqueued=1\n",                  // no sender
      "tavrin-queue 1\nfrom=a@b\n",                  // no queued time
      "tavrin-queue 1\nfrom=a@b\nqueued=1x\n",       // bad number
      "tavrin-queue 1\nfrom=a@b\nqueued=1\nowed=a",  // cut short
      "tavrin-queue 1\nfrom=a@b\nqueued=1\nattempts=-1\n",
      "tavrin-queue 1\nfrom=a@b\nqueued=1\nno equals sign\n",
      // Out of range: the arithmetic on them would overflow.
      "tavrin-queue 1\nfrom=a@b\nqueued=1\nattempts=2147483647\n",
      "tavrin-queue 1\nfrom=a@b\nqueued=1\nattempts=1000001\n",
      "tavrin-queue 1\nfrom=a@b\nqueued=-9223372036854775808\n",
      "tavrin-queue 1\nfrom=a@b\nqueued=-1\n",
      "tavrin-queue 1\nfrom=a@b\nqueued=253402300800\n",
      "tavrin-queue 1\nfrom=a@b\nqueued=1\nlast_attempt=-5\n",
      "tavrin-queue 1\nfrom=a@b\nqueued=1\n"
      "next_attempt=9223372036854775807\n",
  };
  for (const std::string& bad : errors) {
    EXPECT_FALSE(ParseQueueEnvelope(bad)) << bad;
  }
  // Unknown keys are for later versions.
  EXPECT_TRUE(ParseQueueEnvelope("tavrin-queue 1\nfrom=\nqueued=0\nnew=1\n"));
}

// The first retry comes a minute after the first deferral, later ones
// back off to an hour.
// The Message-ID kept in the envelope: one, none (the message has none),
// or not kept (an envelope from before it was), each read back as it was.
TEST(QueueEnvelopeTest, TheMessageIdIsKeptOrKnownAbsent) {
  const struct {
    const char* label;
    std::optional<std::string> message_id;
  } cases[] = {{"kept", "<m1@example.jp>"}, {"none", ""}, {"older", {}}};
  for (const auto& c : cases) {
    QueueEnvelope e;
    e.from = "taro@example.jp";
    e.queued = 1766220000;
    e.message_id = c.message_id;
    std::optional<QueueEnvelope> back =
        ParseQueueEnvelope(FormatQueueEnvelope(e));
    ASSERT_TRUE(back) << c.label;
    EXPECT_EQ(back->message_id, c.message_id) << c.label;
  }
}

TEST(QueueEnvelopeTest, RetryDelayGrowsToAnHour) {
  const struct {
    int attempts;
    std::int64_t delay;
  } cases[] = {{0, 60},   {1, 60},   {2, 300},  {3, 600},    {4, 1200},
               {5, 2400}, {6, 3600}, {7, 3600}, {1000, 3600}};
  for (const auto& c : cases) {
    EXPECT_EQ(RetryDelay(c.attempts), c.delay) << c.attempts;
  }
}

TEST(QueueEnvelopeTest, ANextAttemptFarAheadIsDueWithinTheLongestDelay) {
  const std::int64_t now = 1766220000;
  const struct {
    const char* label;
    std::int64_t next;
    std::int64_t due;
  } cases[] = {
      {"at once", 0, 0},
      {"in 5 minutes", now + 300, now + 300},
      {"in an hour", now + 3600, now + 3600},
      {"a day ahead (the clock went back)", now + 86400, now + 3600},
      {"the last second of 9999", 253402300799, now + 3600},
  };
  for (const auto& c : cases) {
    QueueEnvelope e;
    e.next_attempt = c.next;
    EXPECT_EQ(DueTime(e, now), c.due) << c.label;
  }
}

TEST(QueueStoreTest, StoresListsAndMovesMessages) {
  const std::string root = testing::MakeTempFolder("queue_store");
  const QueueFolders folders = QueueFoldersOf(root + "/outbox/");
  EXPECT_EQ(folders.outbox, root + "/outbox");
  EXPECT_EQ(folders.sent, root + "/sent");
  EXPECT_EQ(folders.failed, root + "/failed");

  MailProfile profile;
  profile.outbox_folder = folders.outbox;
  QueueEnvelope e;
  e.from = "f@x";
  e.owed = {"a@x"};
  for (std::int64_t queued : {200, 100}) {
    e.queued = queued;
    ASSERT_FALSE(QueueInOutbox(OutboxFolder(profile), e,
                               MessageString("Subject: s\r\n\r\nbody\r\n"))
                     .failure.failed());
  }
  // A message some other program put there, without an envelope.
  {
    FILE* f = std::fopen((folders.outbox + "/new/stray").c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("Subject: stray\n\nbody\n", f);
    std::fclose(f);
  }
  std::vector<QueueEntry> entries;
  ASSERT_EQ(ListQueue(folders.outbox, &entries), 0);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, "stray");
  EXPECT_FALSE(entries[0].envelope);
  EXPECT_NE(entries[0].problem, "");
  ASSERT_TRUE(entries[1].envelope);
  EXPECT_EQ(entries[1].envelope->queued, 100);  // oldest first
  EXPECT_EQ(entries[2].envelope->queued, 200);

  ASSERT_EQ(MoveToSent(folders, entries[1]), 0);
  EXPECT_EQ(access((folders.sent + "/new/" + entries[1].id).c_str(), F_OK), 0);
  EXPECT_NE(access((folders.outbox + "/queue/" + entries[1].id).c_str(), F_OK),
            0);

  QueueEnvelope failed;
  failed.reason = "読めません";
  ASSERT_EQ(MoveToFailed(folders, entries[0], failed), 0);
  std::vector<QueueEntry> gone;
  ASSERT_EQ(ListQueue(folders.failed, &gone), 0);
  ASSERT_EQ(gone.size(), 1u);
  ASSERT_TRUE(gone[0].envelope);
  EXPECT_EQ(gone[0].envelope->reason, "読めません");

  ASSERT_EQ(ListQueue(folders.outbox, &entries), 0);
  ASSERT_EQ(entries.size(), 1u);

  // An envelope whose message is gone is dropped only once it is old.
  const std::string orphan = folders.outbox + "/queue/orphan";
  ASSERT_EQ(WriteEnvelopeFile(folders.outbox, "orphan", e), 0);
  RemoveOrphanEnvelopes(folders, ::time(nullptr));
  EXPECT_EQ(access(orphan.c_str(), F_OK), 0);
  RemoveOrphanEnvelopes(folders, ::time(nullptr) + 7200);
  EXPECT_NE(access(orphan.c_str(), F_OK), 0);
  // One whose message already went to sent goes at once.
  ASSERT_EQ(WriteEnvelopeFile(folders.outbox, entries[0].id + "x", e), 0);
  ASSERT_EQ(WriteEnvelopeFile(folders.outbox, "delivered", e), 0);
  {
    FILE* f = std::fopen((folders.sent + "/new/delivered").c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
  }
  RemoveOrphanEnvelopes(folders, ::time(nullptr));
  EXPECT_NE(access((folders.outbox + "/queue/delivered").c_str(), F_OK), 0);
  EXPECT_EQ(
      access((folders.outbox + "/queue/" + entries[0].id + "x").c_str(), F_OK),
      0);
  EXPECT_EQ(access((folders.outbox + "/queue/" + entries[0].id).c_str(), F_OK),
            0);
}

// A send may name any number of recipients (the mail file sets no limit):
// an envelope of a million is written, read back whole and in order.
TEST(QueueStoreTest, AnEnvelopeOfAMillionRecipientsReadsBackWhole) {
  const std::string root = testing::MakeTempFolder("queue_store_large");
  const std::string outbox = root + "/outbox";
  ASSERT_EQ(MakeQueueMaildir(outbox), 0);
  for (std::size_t count : {100000u, 1000000u}) {
    SCOPED_TRACE(count);
    QueueEnvelope e;
    e.from = "f@example.jp";
    e.queued = 1766220000;
    for (std::size_t i = 0; i < count; ++i) {
      (i % 2 ? e.owed : e.delivered)
          .push_back("recipient" + std::to_string(i) + "@example.jp");
    }
    const std::string id = "large" + std::to_string(count);
    ASSERT_EQ(WriteEnvelopeFile(outbox, id, e), 0);
    ASSERT_TRUE(testing::WriteFile(outbox + "/new/" + id, "Subject: s\n\nb\n"));
    std::vector<QueueEntry> entries;
    ASSERT_EQ(ListQueue(outbox, &entries), 0);
    const QueueEntry* found = nullptr;
    for (const QueueEntry& entry : entries) {
      if (entry.id == id) found = &entry;
    }
    ASSERT_NE(found, nullptr);
    ASSERT_TRUE(found->envelope.has_value()) << found->problem;
    EXPECT_EQ(found->envelope->owed, e.owed);
    EXPECT_EQ(found->envelope->delivered, e.delivered);
  }
}

// Files planted in the queue by someone who may write to its folder, or
// left in the way: a link at the name of a temporary file is never written
// through, a FIFO or a link in place of an envelope is reported at once
// (nothing waits for a writer), a link in new/ is no message.
TEST(QueueStoreTest, PlantedFilesAreNeverFollowedOrWaitedOn) {
  const std::string root = testing::MakeTempFolder("queue_store_planted");
  const std::string outbox = root + "/outbox";
  ASSERT_EQ(MakeQueueMaildir(outbox), 0);
  const std::string victim = root + "/victim";
  ASSERT_TRUE(testing::WriteFile(victim, "keep me\n"));
  QueueEnvelope e;
  e.from = "f@example.jp";
  e.owed = {"a@example.jp"};
  e.queued = 1766220000;

  // The temporary name of the next envelope write of this process.
  const std::string tmp =
      outbox + "/queue/.tmp." + std::to_string(::getpid()) + ".m1";
  ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0);
  ASSERT_EQ(WriteEnvelopeFile(outbox, "m1", e), 0);
  EXPECT_EQ(testing::ReadWholeFile(victim), "keep me\n");
  EXPECT_EQ(testing::ReadWholeFile(outbox + "/queue/m1"),
            FormatQueueEnvelope(e));

  const struct {
    const char* id;
    const char* problem;
  } cases[] = {
      {"fifo", "普通のファイルではありません"},
      {"link", "シンボリックリンクです"},
  };
  ASSERT_EQ(::mkfifo((outbox + "/queue/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((outbox + "/queue/m1").c_str(),
                      (outbox + "/queue/link").c_str()),
            0);
  for (const auto& c : cases) {
    ASSERT_TRUE(testing::WriteFile(outbox + "/new/" + c.id, "Subject: s\n\n"));
  }
  // A message in new/ that is a link to a file elsewhere is not listed.
  ASSERT_EQ(::symlink(victim.c_str(), (outbox + "/new/linked").c_str()), 0);
  std::vector<QueueEntry> entries;
  ASSERT_EQ(ListQueue(outbox, &entries), 0);
  std::map<std::string, const QueueEntry*> by_id;
  for (const QueueEntry& entry : entries) by_id[entry.id] = &entry;
  EXPECT_EQ(by_id.count("linked"), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(by_id.count(c.id), 1u);
    EXPECT_FALSE(by_id[c.id]->envelope.has_value());
    EXPECT_TRUE(testing::Contains(by_id[c.id]->problem, c.problem))
        << by_id[c.id]->problem;
  }
}

// A queue folder that another user owns, or that others may write to, is
// refused: what they put there would go out as this user's mail.
TEST(QueueStoreTest, AQueueFolderOthersCanWriteIsRefused) {
  const std::string root = testing::MakeTempFolder("queue_store_owner");
  const struct {
    const char* label;
    const char* sub;  // the folder changed, below the Maildir
    mode_t mode;
    bool other_owner;  // given to uid 65534 (needs root)
    const char* says;
  } cases[] = {
      {"the user's own, 0700", "", 0700, false, nullptr},
      {"others may write the Maildir", "", 0777, false, "chmod go-w"},
      {"the group may write new/", "/new", 0770, false, "chmod go-w"},
      {"others may write queue/", "/queue", 0703, false, "chmod go-w"},
      {"another user's Maildir", "", 0700, true, "uid 65534"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string maildir = root + "/m" + std::to_string(n++);
    ASSERT_EQ(MakeQueueMaildir(maildir), 0);
    const std::string folder = maildir + c.sub;
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.other_owner) {
      if (::geteuid() != 0) continue;  // only root can give a folder away
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    const std::string problem = CheckQueueFolder(maildir);
    if (!c.says) {
      EXPECT_EQ(problem, "");
      continue;
    }
    EXPECT_TRUE(testing::Contains(problem, c.says)) << problem;
    EXPECT_TRUE(testing::Contains(problem, folder)) << problem;
  }
}

}  // namespace
}  // namespace tavrin
