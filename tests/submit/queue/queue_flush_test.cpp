// tavrin --flush over a scripted transport: each queued message gets the
// outcome the transport gives each of its recipients; delivered messages
// move to sent, refused ones to failed, and a message that still owes
// someone waits, owing exactly those recipients.
#include "submit/queue/queue_flush.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/message_text.h"
#include "common/report.h"
#include "submit/queue/outbox.h"
#include "submit/queue/queue_envelope.h"
#include "submit/queue/queue_store.h"
#include "submit/transport/transport.h"
#include "tests/support/files.h"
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
  ResetOutcomes();
  FlushOptions options;
  options.now = static_cast<std::int64_t>(std::time(nullptr));
  FlushQueue(
      outbox_, QueueOptions{},
      [] {
        return FlushTransport{nullptr, "transport= が outbox のため"};
      },
      options);
  EXPECT_EQ(StillOwed(), (std::vector<Owed>{{"a@x.jp"}}));
  const std::vector<Outcome>& outcomes = ReportedOutcomes();
  EXPECT_NE(std::find(outcomes.begin(), outcomes.end(), Outcome::kSignOnFailed),
            outcomes.end());
}

}  // namespace
}  // namespace tavrin
