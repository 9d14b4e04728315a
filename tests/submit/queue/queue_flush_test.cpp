// tavrin --flush over a scripted transport: each queued message gets the
// outcome the transport gives each of its recipients; delivered messages
// move to sent, refused ones to failed, and a message that still owes
// someone waits, owing exactly those recipients.
#include "submit/queue/queue_flush.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/message_text.h"
#include "common/report.h"
#include "startup/exit_status.h"
#include "submit/queue/outbox.h"
#include "submit/queue/queue_envelope.h"
#include "submit/queue/queue_store.h"
#include "submit/transport/transport.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"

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

  FlushSummary Flush(std::deque<std::vector<RecipientStatus>> script) {
    sent_to_.clear();
    auto transport =
        std::make_unique<ScriptedTransport>(std::move(script), &sent_to_);
    FlushOptions options;
    options.now = static_cast<std::int64_t>(std::time(nullptr));
    return FlushQueue(
        outbox_, QueueOptions{},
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
