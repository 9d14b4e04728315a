// tavrin --flush over a scripted transport: each queued message gets the
// outcome the transport gives each of its recipients; delivered messages
// move to sent, refused ones to failed, and a message that still owes
// someone waits, owing exactly those recipients.
#include "submit/queue/queue_flush.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/message_text.h"
#include "common/report.h"
#include "startup/exit_status.h"
#include "submit/queue/due_index.h"
#include "submit/queue/outbox.h"
#include "submit/queue/queue_book.h"
#include "submit/queue/queue_envelope.h"
#include "submit/queue/queue_store.h"
#include "submit/transport/transport.h"
#include "tests/support/files.h"
#include "tests/support/recording_files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/text.h"

namespace tavrin {
namespace {

using testing::MakeTempFolder;
using Owed = std::vector<std::string>;

MailFailure Temp(const char* text) {
  return {451, text, FailureKind::kTemporary};
}
MailFailure Perm(const char* text) {
  return {550, text, FailureKind::kRecipient};
}

// Answers the sends in order with the results it was given; past them,
// the connection is gone.
class ScriptedTransport : public Transport {
 public:
  ScriptedTransport(std::deque<std::vector<RecipientStatus>> script,
                    std::vector<Owed>* sent_to)
      : sent_to_(sent_to), script_(std::move(script)) {}
  MailFailure Open() override { return {}; }
  SendResult Send(const Envelope& envelope, const std::string&) override {
    sent_to_->push_back(envelope.recipients);
    SendResult result;
    if (script_.empty()) {
      result.failure = {mail_control_error::kNetworkFailure, "接続が切れました",
                        FailureKind::kTemporary};
      for (const std::string& to : envelope.recipients) {
        result.recipients.push_back(
            {to, RecipientStatus::kWaiting, result.failure, {}, 0});
      }
      return result;
    }
    const std::vector<RecipientStatus> statuses = script_.front();
    script_.pop_front();
    for (std::size_t i = 0; i < envelope.recipients.size(); ++i) {
      const RecipientStatus status = statuses.at(i);
      RecipientResult r{envelope.recipients[i], status, {}, {}, 0};
      if (status == RecipientStatus::kDelivered) r.reply = "250 ok";
      if (status == RecipientStatus::kWaiting) r.failure = Temp("451 later");
      if (status == RecipientStatus::kRefused) r.failure = Perm("550 no");
      if (status != RecipientStatus::kDelivered) result.failure = r.failure;
      result.recipients.push_back(std::move(r));
    }
    return result;
  }
  MailFailure Close() override { return {}; }

 private:
  std::vector<Owed>* sent_to_;  // every send's recipients, in order
  std::deque<std::vector<RecipientStatus>> script_;
};

// Keeps every message in flight until Settle, then hands the results back
// in the reverse order of the sends (as several connections may), with
// the calls it saw listed in calls.
class LateTransport : public ScriptedTransport {
 public:
  LateTransport(std::deque<std::vector<RecipientStatus>> script,
                std::vector<Owed>* sent_to, std::vector<std::string>* calls)
      : ScriptedTransport(std::move(script), sent_to), calls_(calls) {}
  void SendQueued(const Envelope& envelope, const std::string& message,
                  SendDone done) override {
    calls_->push_back("queued " + envelope.recipients.front());
    held_.push_back({std::move(done), Send(envelope, message)});
  }
  void Settle() override {
    calls_->push_back("settle");
    while (!held_.empty()) {
      auto [done, result] = std::move(held_.back());
      held_.pop_back();
      done(std::move(result));
    }
  }
  void SettleAndEnd() override {
    calls_->push_back("end");
    Settle();
  }
  MailFailure Close() override {
    calls_->push_back(held_.empty() ? "close" : "close with results owed");
    return {};
  }

 private:
  std::vector<std::string>* calls_;
  std::vector<std::pair<SendDone, SendResult>> held_;
};

class QueueFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = MakeTempFolder("flush");
    ASSERT_FALSE(folder_.empty());
    state_ = std::make_unique<testing::ScopedEnv>("XDG_STATE_HOME",
                                                  (folder_ + "/state").c_str());
    outbox_ = folder_ + "/outbox";
    reporter_previous_ = SetReporter(&reporter_);
  }
  void TearDown() override { SetReporter(reporter_previous_); }

  // Queues one message owing owed, a second apart so that the flush takes
  // them in this order.
  void Queue(const Owed& owed) {
    QueueEnvelope envelope;
    envelope.from = "taro@example.jp";
    envelope.owed = owed;
    envelope.queued = static_cast<std::int64_t>(std::time(nullptr)) - 100 +
                      static_cast<std::int64_t>(queued_++);
    QueuedMessage stored = QueueInOutbox(
        outbox_, envelope,
        MessageString("Message-ID: <m" + std::to_string(queued_) +
                      "@example.jp>\r\nSubject: s\r\n\r\nbody\r\n"));
    ASSERT_FALSE(stored.failure.failed()) << stored.failure.description;
  }

  FlushSummary Flush(std::deque<std::vector<RecipientStatus>> script,
                     QueueOptions queue = QueueOptions{},
                     bool due_only = false) {
    sent_to_.clear();
    auto transport =
        std::make_unique<ScriptedTransport>(std::move(script), &sent_to_);
    FlushOptions options;
    options.now = static_cast<std::int64_t>(std::time(nullptr));
    options.due_only = due_only;
    return FlushQueue(
        outbox_, queue,
        [&] {
          return FlushTransport{std::move(transport), {}};
        },
        options);
  }

  std::vector<Owed> StillOwed() {
    std::vector<QueueEntry> entries;
    EXPECT_EQ(ListQueue(outbox_, &entries), 0);
    std::vector<Owed> owed;
    for (const QueueEntry& e : entries) {
      owed.push_back(e.envelope ? e.envelope->owed : Owed{"(no envelope)"});
    }
    return owed;
  }

  std::size_t In(const std::string& maildir) {
    std::vector<QueueEntry> entries;
    ListQueue(maildir, &entries);
    return entries.size();
  }

  std::string folder_, outbox_;
  std::vector<Owed> sent_to_;
  std::size_t queued_ = 0;
  std::unique_ptr<testing::ScopedEnv> state_;
  CollectingReporter reporter_;
  Reporter* reporter_previous_ = nullptr;
};

using S = RecipientStatus;

TEST_F(QueueFlushTest, EachRecipientIsRecordedAsItsOwnResultSays) {
  Queue({"a@x.jp", "b@x.jp"});
  Queue({"c@x.jp", "d@x.jp"});
  Queue({"e@x.jp"});
  const FlushSummary summary = Flush({{S::kDelivered, S::kDelivered},
                                      {S::kDelivered, S::kWaiting},
                                      {S::kRefused}});
  EXPECT_EQ(summary.delivered, 1);
  EXPECT_EQ(summary.waiting, 1);
  EXPECT_GE(summary.failed, 1);  // the refusal (it decides the status 67)
  EXPECT_EQ(sent_to_.size(), 3u);
  // The second message owes d alone: c has it and is never sent it again.
  EXPECT_EQ(StillOwed(), (std::vector<Owed>{{"d@x.jp"}}));
  const QueueFolders folders = QueueFoldersOf(outbox_);
  EXPECT_EQ(In(folders.sent), 1u);
  EXPECT_EQ(In(folders.failed), 1u);

  // The next flush sends the waiting message to d only.
  const FlushSummary again = Flush({{S::kDelivered}});
  EXPECT_EQ(again.delivered, 1);
  ASSERT_EQ(sent_to_.size(), 1u);
  EXPECT_EQ(sent_to_[0], (Owed{"d@x.jp"}));
  EXPECT_TRUE(StillOwed().empty());
  EXPECT_EQ(In(folders.sent), 2u);
}

// The results of a flush are made durable together, a window at a time:
// no fsync a message, one sync of the data a window; every rewritten
// envelope and every move to sent is durable when the flush returns. A
// failed sync of the data keeps that window's envelopes as they were (the
// messages are tried again; none is lost) and sends nothing more.
TEST_F(QueueFlushTest, TheResultsAreMadeDurableAWindowAtATime) {
  using Kind = testing::RecordingFileSystem::Kind;
  const int n = 2 * kBookWindow + 5;
  const struct {
    const char* label;
    bool fail_sync;
  } cases[] = {{"all synced", false}, {"the first sync fails", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    outbox_ = MakeTempFolder("flush-book") + "/outbox";
    for (int i = 0; i < n; ++i) Queue({"a" + std::to_string(i) + "@x.jp"});
    std::deque<std::vector<RecipientStatus>> script;
    for (int i = 0; i < n; ++i) {
      script.push_back({i % 2 ? S::kWaiting : S::kDelivered});
    }
    const QueueFolders folders = QueueFoldersOf(outbox_);
    std::vector<QueueEntry> before;
    ASSERT_EQ(ListQueue(outbox_, &before), 0);
    testing::RecordingFileSystem files;
    if (c.fail_sync) files.Fail(Kind::kSyncAll, 0, EIO);
    Flush(script);
    EXPECT_EQ(files.Count(Kind::kSync), 0);
    EXPECT_GE(files.Count(Kind::kSyncAll), c.fail_sync ? 1 : 2);
    EXPECT_LT(files.Count(Kind::kSyncAll), n / 10);
    std::vector<QueueEntry> waiting;
    ASSERT_EQ(ListQueue(outbox_, &waiting), 0);
    // Nothing lost: each message is in sent or still waits.
    EXPECT_EQ(In(folders.sent) + waiting.size(), static_cast<std::size_t>(n));
    for (const QueueEntry& e : before) {
      const std::string sent = folders.sent + "/new/" + e.id;
      if (::access(sent.c_str(), F_OK) == 0) {
        EXPECT_TRUE(files.Durable(sent)) << e.id;
      }
    }
    int rewritten = 0;
    for (const QueueEntry& e : waiting) {
      ASSERT_TRUE(e.envelope) << e.id;
      if (e.envelope->attempts == 0) continue;  // its record was not kept
      ++rewritten;
      EXPECT_TRUE(files.Durable(outbox_ + "/queue/" + e.id)) << e.id;
    }
    if (c.fail_sync) {
      EXPECT_EQ(rewritten, 0);
      EXPECT_EQ(sent_to_.size(), static_cast<std::size_t>(kBookWindow));
    } else {
      EXPECT_EQ(rewritten, n / 2);
    }
  }
}

// The flush prunes sent/ to the newest keep_sent messages (oldest by the
// time their name starts with), in new/ and cur/ alike, and never touches
// what still waits or what failed.
TEST_F(QueueFlushTest, SentKeepsTheNewestKeepSentMessages) {
  const struct {
    const char* label;
    int keep;
    std::vector<std::string> kept;  // of sent/, sorted
  } cases[] = {
      {"beyond keep", 2, {"new/300.c", "new/400.d"}},
      {"one", 1, {"new/400.d"}},
      {"all within keep",
       10,
       {"cur/100.a:2,S", "cur/200.b", "new/300.c", "new/400.d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    outbox_ = MakeTempFolder("flush-prune") + "/outbox";
    Queue({"waits@x.jp"});
    const QueueFolders folders = QueueFoldersOf(outbox_);
    ASSERT_EQ(MakeQueueMaildir(folders.sent), 0);
    ASSERT_EQ(MakeQueueMaildir(folders.failed), 0);
    for (const char* name :
         {"cur/100.a:2,S", "cur/200.b", "new/300.c", "new/400.d"}) {
      ASSERT_TRUE(testing::WriteFile(folders.sent + "/" + name, "x"));
    }
    ASSERT_TRUE(testing::WriteFile(folders.failed + "/new/50.f", "x"));
    QueueOptions queue;
    queue.keep_sent = c.keep;
    Flush({{S::kWaiting}}, queue);
    std::vector<std::string> kept;
    for (const char* sub : {"cur", "new"}) {
      for (const std::string& name :
           testing::FilesIn(folders.sent + "/" + sub)) {
        kept.push_back(std::string(sub) + "/" + name);
      }
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(StillOwed(), (std::vector<Owed>{{"waits@x.jp"}}));
    EXPECT_EQ(testing::FilesIn(folders.failed + "/new").size(), 1u);
  }
}

// A row of the due index counts only for the very envelope file it was
// made from, and only when that file changed over a second before the
// index was written; a damaged index counts for nothing.
TEST(DueIndexTest, ARowCountsOnlyForTheFileItWasMadeFrom) {
  const std::string maildir = MakeTempFolder("due-index");
  const std::int64_t now_ns =
      static_cast<std::int64_t>(std::time(nullptr)) * 1000000000;
  const EnvelopeStamp old{7, 100, now_ns - 9000000000, now_ns - 9000000000};
  const EnvelopeStamp fresh{8, 100, now_ns, now_ns};
  std::unordered_map<std::string, DueRow> rows;
  rows["old"] = DueRow{1, 2, true, 3, old};
  rows["fresh"] = DueRow{1, 2, true, 3, fresh};
  DueIndex::Save(maildir, rows);
  auto changed = [](EnvelopeStamp s, int field) {
    std::int64_t* fields[] = {&s.ino, &s.size, &s.mtime_ns, &s.ctime_ns};
    ++*fields[field];
    return s;
  };
  const struct {
    const char* label;
    std::string id;
    EnvelopeStamp stamp;
    bool trusted;
  } cases[] = {
      {"the same file", "old", old, true},
      {"another inode (rewritten)", "old", changed(old, 0), false},
      {"another size", "old", changed(old, 1), false},
      {"modified", "old", changed(old, 2), false},
      {"changed", "old", changed(old, 3), false},
      {"changed within a second of the index", "fresh", fresh, false},
      {"not in the index", "other", old, false},
  };
  DueIndex index;
  index.Load(maildir);
  for (const auto& c : cases) {
    const DueRow* row = index.Trusted(c.id, c.stamp);
    EXPECT_EQ(row != nullptr, c.trusted) << c.label;
    if (row) {
      EXPECT_EQ(row->due, 2) << c.label;
    }
  }
  // Cut in the middle of a line: nothing of it counts.
  std::string text = testing::ReadWholeFile(maildir + "/due-index");
  ASSERT_TRUE(testing::WriteFile(maildir + "/due-index",
                                 text.substr(0, text.size() - 5)));
  index.Load(maildir);
  EXPECT_TRUE(index.empty());
}

// --flush --due sends the due messages only, however its index came to
// be: an envelope rewritten or edited in place after the index was written
// is read again, so a stale index never hides a message that became due.
TEST_F(QueueFlushTest, ADueFlushSendsWhatIsDueAndAStaleIndexHidesNothing) {
  const struct {
    const char* label;
    int change;  // 0: none, 1: rewritten due, 2: edited in place due
  } cases[] = {{"unchanged", 0}, {"rewritten", 1}, {"edited in place", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    outbox_ = MakeTempFolder("flush-due") + "/outbox";
    for (const char* to : {"due@x.jp", "later1@x.jp", "later2@x.jp"}) {
      Queue({to});
    }
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::vector<QueueEntry> entries;
    ASSERT_EQ(ListQueue(outbox_, &entries), 0);
    ASSERT_EQ(entries.size(), 3u);
    for (QueueEntry& e : entries) {
      QueueEnvelope envelope = *e.envelope;
      envelope.attempts = 1;
      envelope.next_attempt =
          envelope.owed[0] == "due@x.jp" ? now - 10 : now + 3600;
      ASSERT_EQ(WriteEnvelopeFile(outbox_, e.id, envelope), 0);
    }
    // The envelopes older than the index by over a second, so that the
    // index is trusted for them.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    FlushSummary first = Flush({{S::kDelivered}}, QueueOptions{}, true);
    EXPECT_EQ(first.delivered, 1);
    EXPECT_EQ(first.not_due, 2);
    EXPECT_EQ(sent_to_, (std::vector<Owed>{{"due@x.jp"}}));
    ASSERT_EQ(::access((outbox_ + "/due-index").c_str(), F_OK), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(ListQueue(outbox_, &entries), 0);
    ASSERT_EQ(entries.size(), 2u);
    QueueEntry& later1 =
        entries[0].envelope->owed[0] == "later1@x.jp" ? entries[0] : entries[1];
    QueueEnvelope due_now = *later1.envelope;
    due_now.next_attempt = now - 1;
    if (c.change == 1) {
      ASSERT_EQ(WriteEnvelopeFile(outbox_, later1.id, due_now), 0);
    } else if (c.change == 2) {
      // The same file, its text replaced where it lies.
      std::string text = FormatQueueEnvelope(due_now);
      FILE* f = std::fopen((outbox_ + "/queue/" + later1.id).c_str(), "r+");
      ASSERT_TRUE(f);
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    FlushSummary second = Flush({{S::kDelivered}}, QueueOptions{}, true);
    if (c.change == 0) {
      EXPECT_TRUE(sent_to_.empty());
      EXPECT_EQ(second.not_due, 2);
    } else {
      EXPECT_EQ(sent_to_, (std::vector<Owed>{{"later1@x.jp"}}));
      EXPECT_EQ(second.not_due, 1);
    }
  }
}

// A transport that dies after the first message: that one is delivered,
// the others wait whole, owing everyone they owed.
TEST_F(QueueFlushTest, ATransportThatDiesMidWayLeavesTheRestWaiting) {
  Queue({"a@x.jp"});
  Queue({"b@x.jp", "c@x.jp"});
  Queue({"d@x.jp"});
  const FlushSummary summary = Flush({{S::kDelivered}});
  EXPECT_EQ(summary.delivered, 1);
  EXPECT_EQ(summary.failed, 0);
  EXPECT_EQ(StillOwed(), (std::vector<Owed>{{"b@x.jp", "c@x.jp"}, {"d@x.jp"}}));
  EXPECT_EQ(In(QueueFoldersOf(outbox_).sent), 1u);
}

// Results that come after later messages were handed over, and in another
// order: each is recorded for its own message, every one before the
// transport closes, and the session is ended once no message follows.
TEST_F(QueueFlushTest, LateResultsAreRecordedForTheirOwnMessage) {
  Queue({"a@x.jp"});
  Queue({"b@x.jp", "c@x.jp"});
  Queue({"d@x.jp"});
  Queue({"e@x.jp"});
  std::vector<std::string> calls;
  auto transport = std::make_unique<LateTransport>(
      std::deque<std::vector<RecipientStatus>>{{S::kWaiting},
                                               {S::kDelivered, S::kRefused},
                                               {S::kDelivered},
                                               {S::kRefused}},
      &sent_to_, &calls);
  FlushOptions options;
  options.now = static_cast<std::int64_t>(std::time(nullptr));
  const FlushSummary summary = FlushQueue(
      outbox_, QueueOptions{},
      [&] {
        return FlushTransport{std::move(transport), {}};
      },
      options);
  EXPECT_EQ(calls, (std::vector<std::string>{"queued a@x.jp", "queued b@x.jp",
                                             "queued d@x.jp", "queued e@x.jp",
                                             "end", "settle", "close"}));
  EXPECT_EQ(summary.delivered, 2);
  EXPECT_EQ(summary.waiting, 1);
  // a waits, owing itself alone; b went to sent (c refused), d to sent, e
  // to failed.
  EXPECT_EQ(StillOwed(), (std::vector<Owed>{{"a@x.jp"}}));
  const QueueFolders folders = QueueFoldersOf(outbox_);
  EXPECT_EQ(In(folders.sent), 2u);
  EXPECT_EQ(In(folders.failed), 1u);
  // The delivery log has each recipient's own result, once.
  const std::string log =
      testing::ReadWholeFile(folder_ + "/state/tavrin/delivery.log");
  for (const char* line :
       {"\ta@x.jp\tdeferred\t", "\tb@x.jp\tsent\t", "\tc@x.jp\trefused\t",
        "\td@x.jp\tsent\t", "\te@x.jp\trefused\t"}) {
    EXPECT_EQ(testing::Count(log, line), 1u) << line << "\n" << log;
  }
}

// No transport to deliver with (transport=outbox): nothing is sent or
// moved, and the reason is told.
TEST_F(QueueFlushTest, NoTransportSendsNothing) {
  Queue({"a@x.jp"});
  FlushOptions options;
  options.now = static_cast<std::int64_t>(std::time(nullptr));
  const FlushSummary summary = FlushQueue(
      outbox_, QueueOptions{},
      [] {
        return FlushTransport{nullptr, "transport= が outbox のため"};
      },
      options);
  EXPECT_EQ(StillOwed(), (std::vector<Owed>{{"a@x.jp"}}));
  EXPECT_TRUE(summary.sign_on_failed);
  EXPECT_EQ(summary.waiting, 1);
  EXPECT_FALSE(summary.queue_unreadable);
}

// A server that cannot be reached at all: Open fails for now.
class DownTransport : public ScriptedTransport {
 public:
  explicit DownTransport(std::vector<Owed>* sent_to)
      : ScriptedTransport({}, sent_to) {}
  MailFailure Open() override {
    return {mail_control_error::kNetworkFailure, "接続できません (down)",
            FailureKind::kTemporary};
  }
};

// While queue/ is the folder the due index was written with, a --due flush
// trusts the rows without a look at each envelope; any envelope put in
// place, any message stored since changes queue/, and is seen. (An edit
// in place by hand is not: README says what the index trusts.)
TEST_F(QueueFlushTest, TheDueIndexStandsWhileQueueIsUnchanged) {
  const struct {
    const char* label;
    int change;  // 0: none, 1: one made due by a new envelope, 2: a message
                 // stored, 3: one made due where it lies
    Owed sent;
    int not_due;  // of the second --due flush
  } cases[] = {{"unchanged", 0, {}, 2},
               {"replaced", 1, {"b@x.jp"}, 1},
               {"stored since", 2, {"new@x.jp"}, 2},
               {"edited in place", 3, {}, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    outbox_ = MakeTempFolder("flush-as-is") + "/outbox";
    Queue({"a@x.jp"});
    Queue({"b@x.jp"});
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::vector<QueueEntry> entries;
    ASSERT_EQ(ListQueue(outbox_, &entries), 0);
    for (QueueEntry& e : entries) {
      QueueEnvelope envelope = *e.envelope;
      envelope.attempts = 1;
      envelope.next_attempt = now + 3600;
      ASSERT_EQ(WriteEnvelopeFile(outbox_, e.id, envelope), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(Flush({}, QueueOptions{}, true).not_due, 2);
    // The index it wrote covers the whole queue: the next idle --due
    // flush needs its first line alone.
    EXPECT_EQ(DueIndex::NoneDue(outbox_, now, QueueOptions{}.lifetime), 2);
    ASSERT_EQ(ListQueue(outbox_, &entries), 0);
    const QueueEntry& b = entries[1];
    QueueEnvelope due_now = *b.envelope;
    due_now.next_attempt = now - 1;
    if (c.change == 1) {
      ASSERT_EQ(WriteEnvelopeFile(outbox_, b.id, due_now), 0);
    } else if (c.change == 2) {
      Queue({"new@x.jp"});
    } else if (c.change == 3) {
      std::string text = FormatQueueEnvelope(due_now);
      FILE* f = std::fopen((outbox_ + "/queue/" + b.id).c_str(), "r+");
      ASSERT_TRUE(f);
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    const FlushSummary second = Flush({{S::kDelivered}}, QueueOptions{}, true);
    EXPECT_EQ(sent_to_,
              c.sent.empty() ? std::vector<Owed>{} : std::vector<Owed>{c.sent});
    EXPECT_EQ(second.not_due, c.not_due);
  }
}

// A flush with the server down: each message's try goes into the queue's
// record of unreachable tries, not into its envelope.
FlushSummary FlushDown(const std::string& outbox, QueueOptions queue = {},
                       bool due_only = false) {
  std::vector<Owed> sent_to;
  FlushOptions options;
  options.now = static_cast<std::int64_t>(std::time(nullptr));
  options.due_only = due_only;
  return FlushQueue(
      outbox, queue,
      [&] {
        return FlushTransport{std::make_unique<DownTransport>(&sent_to), {}};
      },
      options);
}

// The envelope files of outbox's queue/, by their inode.
std::vector<ino_t> EnvelopeInodes(const std::string& outbox) {
  std::vector<QueueEntry> entries;
  EXPECT_EQ(ListQueue(outbox, &entries), 0);
  std::vector<ino_t> inodes;
  for (const QueueEntry& e : entries) {
    struct stat st;
    EXPECT_EQ(::stat((outbox + "/queue/" + e.id).c_str(), &st), 0) << e.id;
    inodes.push_back(st.st_ino);
  }
  return inodes;
}

QueueEnvelope OnlyWaiting(const std::string& outbox) {
  std::vector<QueueEntry> entries;
  EXPECT_EQ(ListQueue(outbox, &entries), 0);
  EXPECT_EQ(entries.size(), 1u);
  if (entries.size() != 1 || !entries[0].envelope) return {};
  return *entries[0].envelope;
}

// Tries that reached no server leave the envelopes as they are, yet count
// as the envelope's own would: the listing shows each try, its reply and
// the message due at once, and a later deferral backs off from all of them.
TEST_F(QueueFlushTest, UnreachableTriesCountWithoutRewritingEnvelopes) {
  Queue({"a@x.jp"});
  Queue({"b@x.jp"});
  const std::vector<ino_t> before = EnvelopeInodes(outbox_);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  for (int flush = 1; flush <= 2; ++flush) {
    const FlushSummary down = FlushDown(outbox_);
    EXPECT_EQ(down.waiting, 2) << flush;
    EXPECT_EQ(EnvelopeInodes(outbox_), before) << flush;
    std::vector<QueueEntry> entries;
    ASSERT_EQ(ListQueue(outbox_, &entries), 0);
    ASSERT_EQ(entries.size(), 2u);
    for (const QueueEntry& e : entries) {
      EXPECT_EQ(e.envelope->attempts, flush) << e.id;
      EXPECT_EQ(e.envelope->last_reply, "接続できません (down)") << e.id;
      EXPECT_GE(e.envelope->last_attempt, now) << e.id;
      EXPECT_LE(e.envelope->next_attempt, now + 1) << e.id;  // due at once
    }
  }
  // The server back, deferring a: its envelope says three tries and backs
  // off as after the third; b delivered.
  const FlushSummary back = Flush({{S::kWaiting}, {S::kDelivered}});
  EXPECT_EQ(back.delivered, 1);
  const QueueEnvelope a = OnlyWaiting(outbox_);
  EXPECT_EQ(a.owed, Owed{"a@x.jp"});
  EXPECT_EQ(a.attempts, 3);
  EXPECT_GE(a.next_attempt, now + RetryDelay(3));
  EXPECT_EQ(a.last_reply, "451 later");
  // The record is spent: another flush sees a's envelope as written.
  EXPECT_EQ(OnlyWaiting(outbox_).attempts, 3);
}

// The record counts only for the envelope file it was made for: one
// written since (a result, --retry, a new envelope) is read as it stands.
// Expiry still comes at the lifetime, told with the last reply recorded.
TEST_F(QueueFlushTest, TheUnreachableRecordCountsOnlyForItsEnvelope) {
  const struct {
    const char* label;
    bool rewrite;   // the envelope written anew after the down flush
    long lifetime;  // of the flush after it
    int attempts;   // the envelope's then, when it still waits
  } cases[] = {{"unchanged", false, 5L * 24 * 3600, 1},
               {"rewritten since", true, 5L * 24 * 3600, 0},
               {"expired", false, 10, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    outbox_ = MakeTempFolder("flush-down") + "/outbox";
    Queue({"a@x.jp"});  // queued 100 s ago
    EXPECT_EQ(FlushDown(outbox_).waiting, 1);
    std::vector<QueueEntry> entries;
    ASSERT_EQ(ListQueue(outbox_, &entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].envelope->attempts, 1);
    if (c.rewrite) {
      QueueEnvelope fresh = *entries[0].envelope;
      fresh.attempts = 0;
      fresh.last_attempt = 0;
      fresh.last_reply.clear();
      ASSERT_EQ(WriteEnvelopeFile(outbox_, entries[0].id, fresh), 0);
    }
    QueueOptions queue;
    queue.lifetime = c.lifetime;
    const FlushSummary later = FlushDown(outbox_, queue);
    if (c.attempts < 0) {
      EXPECT_EQ(later.failed, 1);
      std::vector<QueueEntry> failed;
      ASSERT_EQ(ListQueue(QueueFoldersOf(outbox_).failed, &failed), 0);
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_TRUE(testing::Contains(failed[0].envelope->reason, "(down)"))
          << failed[0].envelope->reason;
      continue;
    }
    EXPECT_EQ(OnlyWaiting(outbox_).attempts, c.attempts + 1);
  }
}

// The delivery log names each message by the Message-ID its envelope
// keeps; an envelope from before that was kept has the message's header
// read for it.
TEST_F(QueueFlushTest, TheLogTakesTheMessageIdFromTheEnvelope) {
  const struct {
    const char* label;
    std::optional<std::string> kept;
    const char* logged;
  } cases[] = {{"kept", "<kept@x.jp>", "<kept@x.jp>"},
               {"older envelope", {}, "<m1@example.jp>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    outbox_ = MakeTempFolder("flush-id") + "/outbox";
    queued_ = 0;
    Queue({"a@x.jp"});
    std::vector<QueueEntry> entries;
    ASSERT_EQ(ListQueue(outbox_, &entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].envelope->message_id, "<m1@example.jp>");
    QueueEnvelope envelope = *entries[0].envelope;
    envelope.message_id = c.kept;
    ASSERT_EQ(WriteEnvelopeFile(outbox_, entries[0].id, envelope), 0);
    const std::string log_path = folder_ + "/state/tavrin/delivery.log";
    const std::string before = testing::ReadWholeFile(log_path);
    EXPECT_EQ(FlushDown(outbox_).waiting, 1);
    const std::string log =
        testing::ReadWholeFile(log_path).substr(before.size());
    EXPECT_TRUE(testing::Contains(
        log, std::string("\t") + c.logged + "\ta@x.jp\tdeferred\t"))
        << log;
  }
}

// A full flush with the server down makes due a message the due index says
// is not (it tries every message): the next --due flush sends it.
TEST_F(QueueFlushTest, AnUnreachableFullFlushLeavesNoStaleDueIndex) {
  Queue({"later@x.jp"});
  std::vector<QueueEntry> entries;
  ASSERT_EQ(ListQueue(outbox_, &entries), 0);
  QueueEnvelope envelope = *entries[0].envelope;
  envelope.attempts = 1;
  envelope.next_attempt = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
  ASSERT_EQ(WriteEnvelopeFile(outbox_, entries[0].id, envelope), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Flush({}, QueueOptions{}, true).not_due, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(FlushDown(outbox_).waiting, 1);
  const FlushSummary due = Flush({{S::kDelivered}}, QueueOptions{}, true);
  EXPECT_EQ(due.delivered, 1);
  EXPECT_EQ(sent_to_, (std::vector<Owed>{{"later@x.jp"}}));
}

// The exit status of --flush comes from the summary the flush returns: 0,
// 75, 67, 69 and 74 as each run's results make them.
TEST_F(QueueFlushTest, TheSummaryGivesTheExitStatus) {
  const struct {
    const char* label;
    std::vector<Owed> queued;
    std::deque<std::vector<RecipientStatus>> script;
    bool no_transport;
    bool shared_outbox;  // a queue folder others may write to
    int status;
  } cases[] = {
      {"nothing waiting", {}, {}, false, false, 0},
      {"all delivered",
       {{"a@x.jp"}, {"b@x.jp"}},
       {{S::kDelivered}, {S::kDelivered}},
       false,
       false,
       0},
      {"one still waits",
       {{"a@x.jp"}, {"b@x.jp"}},
       {{S::kDelivered}, {S::kWaiting}},
       false,
       false,
       75},
      {"the transport dies mid-way",
       {{"a@x.jp"}, {"b@x.jp"}},
       {{S::kDelivered}},
       false,
       false,
       75},
      {"refused for good",
       {{"a@x.jp", "b@x.jp"}},
       {{S::kDelivered, S::kRefused}},
       false,
       false,
       67},
      {"refused beside waiting",
       {{"a@x.jp"}, {"b@x.jp"}},
       {{S::kWaiting}, {S::kRefused}},
       false,
       false,
       67},
      {"no transport", {{"a@x.jp"}}, {}, true, false, 69},
      {"queue refused", {{"a@x.jp"}}, {{S::kDelivered}}, false, true, 74},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    outbox_ = folder_ + "/outbox" + std::to_string(row++);
    for (const Owed& owed : c.queued) Queue(owed);
    if (c.shared_outbox) {
      ASSERT_EQ(MakeQueueMaildir(outbox_), 0);
      ASSERT_EQ(::chmod(outbox_.c_str(), 0777), 0);
    }
    FlushSummary summary;
    if (c.no_transport) {
      FlushOptions options;
      options.now = static_cast<std::int64_t>(std::time(nullptr));
      summary = FlushQueue(
          outbox_, QueueOptions{},
          [] {
            return FlushTransport{nullptr, "transport= が outbox のため"};
          },
          options);
    } else {
      summary = Flush(c.script);
    }
    EXPECT_EQ(ExitStatusFor(summary), c.status);
    if (c.shared_outbox) {
      EXPECT_TRUE(sent_to_.empty());
    }
  }
}

}  // namespace
}  // namespace tavrin
