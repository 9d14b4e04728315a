// The queue behind a send: a transport whose result is given recipient by
// recipient leaves exactly the recipients that wait for now in the outbox,
// logs each recipient with its own reply, and never tells a send that
// could not be queued as queued.
#include "submit/queue/queueing_transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "submit/queue/queue_envelope.h"
#include "submit/queue/queue_schedule.h"
#include "submit/queue/queue_store.h"
#include "submit/transport/transport.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/text.h"

namespace tavrin {
namespace {

using testing::Count;
using testing::MakeTempFolder;
using testing::ReadWholeFile;

// Runs the queueing transport over scripted inner transports and compares three outcomes of a
// send: the SendResult handed back, the entries in the outbox, and the lines in the delivery log.
// Small builders make failures and per-recipient results with fixed times, so that log lines can
// be compared as exact text. The fixture gives each test its own outbox and state folder. A
// transport is opened, sent through and closed in that order; results held in flight arrive at
// Settle, and the notice about waiting mail comes at Close.
MailFailure Temp(long n) {
  return {n, std::to_string(n) + " try later", FailureKind::kTemporary};
}
MailFailure Perm(long n) {
  return {n, std::to_string(n) + " no such user", FailureKind::kRecipient};
}
// The time is fixed at 1766220000, which the log must show as 2025-12-20T08:40:00Z.
RecipientResult Got(const std::string& to, const std::string& reply) {
  return {to, RecipientStatus::kDelivered, {}, reply, 1766220000};
}
// One second later than Got, so a waiting recipient's log line ends its time in 08:40:01Z. The
// reply stays empty; the text to log comes from the failure's description.
RecipientResult Wait(const std::string& to, MailFailure why) {
  return {to, RecipientStatus::kWaiting, std::move(why), {}, 1766220001};
}
RecipientResult No(const std::string& to, MailFailure why) {
  return {to, RecipientStatus::kRefused, std::move(why), {}, 1766220002};
}

// A transport that answers each send with the result it is given.
class ScriptedTransport : public Transport {
 public:
  explicit ScriptedTransport(SendResult result) : result_(std::move(result)) {}
  MailFailure Open() override { return {}; }
  // Ignores the envelope, so a test must name the same recipients in its script as in its
  // envelope. The result is returned as a copy, which lets one transport answer several sends
  // alike.
  SendResult Send(const Envelope&, const std::string&) override {
    return result_;
  }
  MailFailure Close() override { return {}; }

 private:
  SendResult result_;
};

// The Message-ID here is what the log tests expect in the second column of each line.
const std::string kMessage =
    "Message-ID: <m1@example.jp>\r\nSubject: a\r\n\r\nbody\r\n";

class QueueingTransportTest : public ::testing::Test {
 protected:
  // The outbox path is only named, not created: one test puts a plain file there, and the others
  // leave it to the transport to make the folder.
  void SetUp() override {
    folder_ = MakeTempFolder("queueing");
    ASSERT_FALSE(folder_.empty());
    // Held in a member so that the setting lasts beyond SetUp, through the sends and the reading
    // of the log under this folder.
    state_ = std::make_unique<testing::ScopedEnv>("XDG_STATE_HOME",
                                                  (folder_ + "/state").c_str());
    outbox_ = folder_ + "/outbox";
  }

  // One complete session for one message. The checks are EXPECT, not ASSERT, because a fatal gtest
  // assertion cannot be used in a function that returns a value.
  SendResult SendThrough(SendResult scripted, const Envelope& envelope) {
    auto transport = MakeQueueingTransport(
        outbox_, std::make_unique<ScriptedTransport>(std::move(scripted)));
    EXPECT_FALSE(transport->Open().failed());
    SendResult result = transport->Send(envelope, kMessage);
    EXPECT_FALSE(transport->Close().failed());
    return result;
  }

  // May be called before anything was sent, as the first table row below does, so ListQueue must
  // return 0 for an outbox that does not exist yet.
  std::vector<QueueEntry> Queued() {
    std::vector<QueueEntry> entries;
    EXPECT_EQ(ListQueue(outbox_, &entries), 0);
    return entries;
  }
  // Reads the log afresh on each call, so it also holds the lines of earlier sends in the same
  // test.
  std::string Log() {
    return ReadWholeFile(folder_ + "/state/tavrin/delivery.log");
  }

  std::string folder_, outbox_;
  std::unique_ptr<testing::ScopedEnv> state_;
};

TEST_F(QueueingTransportTest, QueuesExactlyTheRecipientsThatWait) {
  using V = std::vector<std::string>;
  const Envelope envelope{"f@x.jp", {"a@x.jp", "b@x.jp", "c@x.jp"}};
  const struct {
    const char* label;
    // Holds the failure of the whole send first, then one result per recipient. The two are judged
    // separately: a waiting recipient is queued if its failure is temporary, but not if it is
    // kGeneral.
    SendResult result;
    bool queued;
    V owed, delivered, refused;
    bool reported;  // the send still reports a failure
  } cases[] = {
      {"all delivered",
       {{},
        {Got("a@x.jp", "250 a"), Got("b@x.jp", "250 b"),
         Got("c@x.jp", "250 c")}},
       false,
       {},
       {},
       {},
       false},
      {"second run of a split send failed for now",
       {Temp(75),
        {Got("a@x.jp", "accepted"), Wait("b@x.jp", Temp(75)),
         Wait("c@x.jp", Temp(75))}},
       true,
       {"b@x.jp", "c@x.jp"},
       {"a@x.jp"},
       {},
       false},
      {"one refused, one deferred",
       {Perm(550),
        {No("a@x.jp", Perm(550)), Got("b@x.jp", "250 b"),
         Wait("c@x.jp", Temp(452))}},
       true,
       {"c@x.jp"},
       {"b@x.jp"},
       {"a@x.jp"},
       true},
      {"everyone refused",
       {Perm(550),
        {No("a@x.jp", Perm(550)), No("b@x.jp", Perm(550)),
         No("c@x.jp", Perm(550))}},
       false,
       {},
       {},
       {},
       true},
      {"something to fix first: nothing waits",
       {{1, "fix", FailureKind::kGeneral},
        {Wait("a@x.jp", {1, "fix", FailureKind::kGeneral}),
         Wait("b@x.jp", {1, "fix", FailureKind::kGeneral}),
         Wait("c@x.jp", {1, "fix", FailureKind::kGeneral})}},
       false,
       {},
       {},
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<QueueEntry> before = Queued();
    // The rows share one outbox, so the message and envelope left by the previous row are both
    // removed. Otherwise the third row would count two entries, its own and the second row's.
    for (const QueueEntry& e : before) {
      ::unlink(e.path.c_str());
      RemoveEnvelopeFile(outbox_, e.id);
    }
    SendResult sent = SendThrough(c.result, envelope);
    // Queueing clears a failure only when nobody was refused. In the second row Temp(75) goes away
    // because b and c are stored; in the third, c is stored too, but the 550 for a must still
    // reach the caller.
    EXPECT_EQ(sent.failure.failed(), c.reported) << sent.failure.description;
    std::vector<QueueEntry> queued = Queued();
    ASSERT_EQ(queued.size(), c.queued ? 1u : 0u);
    if (!c.queued) continue;
    ASSERT_TRUE(queued[0].envelope.has_value()) << queued[0].problem;
    EXPECT_EQ(queued[0].envelope->owed, c.owed);
    EXPECT_EQ(queued[0].envelope->delivered, c.delivered);
    EXPECT_EQ(queued[0].envelope->refused, c.refused);
  }
}

// A transport that keeps each message in flight until Settle, then hands
// over the result it is given.
class LateTransport : public ScriptedTransport {
 public:
  using ScriptedTransport::ScriptedTransport;
  // Returns without calling done, so the caller learns nothing until Settle.
  void SendQueued(const Envelope& envelope, const std::string& message,
                  SendDone done) override {
    waiting_.push_back({envelope, message, std::move(done)});
  }
  // The list is moved to a local one before the callbacks run, so a callback that sends again adds
  // to waiting_ without disturbing this loop. The clear gives the moved-from vector a known, empty
  // state.
  void Settle() override {
    std::vector<Waiting> now = std::move(waiting_);
    waiting_.clear();
    for (Waiting& w : now) w.done(Send(w.envelope, w.message));
  }

 private:
  // Owns copies of the envelope and message, since SendQueued receives them by reference and they
  // need not outlive that call.
  struct Waiting {
    Envelope envelope;
    std::string message;
    SendDone done;
  };
  std::vector<Waiting> waiting_;
};

// A message in flight whose result comes late is queued and logged as Send
// would have done, for exactly its waiting recipients, once its result
// arrives.
TEST_F(QueueingTransportTest, AResultInFlightIsQueuedWhenItArrives) {
  const Envelope envelope{"f@x.jp", {"a@x.jp", "b@x.jp"}};
  auto transport = MakeQueueingTransport(
      outbox_, std::make_unique<LateTransport>(
                   SendResult{Temp(451),
                              {Got("a@x.jp", "250 2.0.0 queued as AAA"),
                               Wait("b@x.jp", Temp(451))}}));
  ASSERT_FALSE(transport->Open().failed());
  std::vector<SendResult> results;
  for (int i = 0; i < 2; ++i) {
    // The callback writes to results by reference, so results must stay alive until Settle has run
    // it.
    transport->SendQueued(envelope, kMessage, [&](SendResult r) {
      results.push_back(std::move(r));
    });
  }
  // Before Settle there is neither a callback nor a stored message: whom to queue is known only
  // from the result.
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(Queued().empty());
  transport->Settle();  // the results come, and their messages are kept
  ASSERT_EQ(results.size(), 2u);
  std::vector<QueueEntry> queued = Queued();
  ASSERT_EQ(queued.size(), 2u);
  // Both sends had the same envelope and result, so pairing results[i] with queued[i] holds
  // whatever order the queue lists them in.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // b waits in the queue, so the send itself reports nothing more.
    EXPECT_FALSE(results[i].failure.failed()) << results[i].failure.description;
    ASSERT_EQ(results[i].recipients.size(), 2u);
    EXPECT_TRUE(results[i].recipients[0].delivered());
    // The recipient keeps its waiting status even though the failure of the whole send has been
    // cleared.
    EXPECT_EQ(results[i].recipients[1].status, RecipientStatus::kWaiting);
    ASSERT_TRUE(queued[i].envelope.has_value()) << queued[i].problem;
    EXPECT_EQ(queued[i].envelope->owed, std::vector<std::string>{"b@x.jp"});
    EXPECT_EQ(queued[i].envelope->delivered,
              std::vector<std::string>{"a@x.jp"});
    // Each queued copy needs a log line with its own id, so two sends of one message can be told
    // apart.
    EXPECT_TRUE(testing::Contains(
        Log(), "b@x.jp\tdeferred\t451 try later\t" + queued[i].id + "\n"))
        << Log();
  }
  EXPECT_FALSE(transport->Close().failed());
}

TEST_F(QueueingTransportTest, LogsEachRecipientWithItsOwnReplyAndQueueId) {
  const Envelope envelope{"f@x.jp", {"a@x.jp", "b@x.jp"}};
  SendThrough(
      {Temp(451),
       {Got("a@x.jp", "250 2.0.0 queued as AAA"), Wait("b@x.jp", Temp(451))}},
      envelope);
  std::vector<QueueEntry> queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  const std::string log = Log();
  // The columns are time, Message-ID, recipient, outcome, reply and queue id, split by tabs. The
  // delivered recipient's line carries the queue id too, because the message is stored for the
  // other one.
  EXPECT_TRUE(testing::Contains(
      log,
      "2025-12-20T08:40:00Z\t<m1@example.jp>\ta@x.jp\tsent\t250 2.0.0 "
      "queued as AAA\t" +
          queued[0].id + "\n"))
      << log;
  EXPECT_TRUE(testing::Contains(
      log,
      "2025-12-20T08:40:01Z\t<m1@example.jp>\tb@x.jp\tdeferred\t451 "
      "try later\t" +
          queued[0].id + "\n"))
      << log;
}

TEST_F(QueueingTransportTest, ASendThatCannotBeQueuedSaysSo) {
  // The outbox is a file: nothing can be stored in it.
  ASSERT_TRUE(testing::WriteFile(outbox_, "not a folder"));
  const Envelope envelope{"f@x.jp", {"a@x.jp"}};
  auto transport = MakeQueueingTransport(
      outbox_, std::make_unique<ScriptedTransport>(
                   SendResult{Temp(421), {Wait("a@x.jp", Temp(421))}}));
  // Opening must succeed even with an unusable outbox; the trouble shows only when a message has
  // to be stored.
  ASSERT_FALSE(transport->Open().failed());
  CollectingReporter reporter;
  // The reporter is a local object, so the previous one is put back before the test ends, and only
  // after Close, which may still report.
  Reporter* previous = SetReporter(&reporter);
  SendResult sent = transport->Send(envelope, kMessage);
  EXPECT_FALSE(transport->Close().failed());
  SetReporter(previous);
  // The first failure's kind is kept, and the description carries both the server's reply and the
  // note that storing failed too.
  EXPECT_EQ(sent.failure.kind, FailureKind::kTemporary);
  EXPECT_TRUE(testing::Contains(sent.failure.description, "421 try later"))
      << sent.failure.description;
  EXPECT_TRUE(
      testing::Contains(sent.failure.description, "送信箱にも保存できなかった"))
      << sent.failure.description;
  // The deferral is logged once although nothing was stored, with "-" where the queue id would be.
  EXPECT_EQ(Count(Log(), "\tdeferred\t"), 1u);
  EXPECT_TRUE(testing::Contains(Log(), "\t-\n")) << Log();
}

// Mail left waiting is told once after the sends, with how many messages
// wait and why, through the reporter's Inform (the box where a display is)
// as well as standard error; whether it says the mail goes by itself
// depends on what is scheduled, and without a schedule it says what to run.
TEST_F(QueueingTransportTest, WaitingMailIsToldOnceWithWhetherItIsScheduled) {
  const struct {
    const char* label;
    bool timer;
    const char* says;
  } cases[] = {
      {"the timer enabled", true,
       "systemd の tavrin-flush.timer が 1 分ごとに tavrin --flush "
       "で送信を試みます。"},
      {"nothing scheduled", false,
       "このままでは送信されません。tavrin --flush を実行するか、"
       "systemctl --user enable --now tavrin-flush.path tavrin-flush.timer"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh unit folder for each row, so the enable link made for the first cannot make the
    // second look scheduled.
    const std::string units = folder_ + "/units" + std::to_string(n++);
    ASSERT_EQ(mkdir(units.c_str(), 0700), 0);
    if (c.timer) {
      ASSERT_EQ(mkdir((units + "/timers.target.wants").c_str(), 0700), 0);
      ASSERT_TRUE(testing::WriteFile(units + "/tavrin-flush.timer", "x"));
      ASSERT_EQ(
          symlink("../tavrin-flush.timer",
                  (units + "/timers.target.wants/tavrin-flush.timer").c_str()),
          0);
    }
    ScheduleLook look;
    look.unit_folders = {units};
    look.crontab_program.clear();
    auto transport =
        MakeQueueingTransport(outbox_,
                              std::make_unique<ScriptedTransport>(SendResult{
                                  Temp(421), {Wait("a@x.jp", Temp(421))}}),
                              look);
    ASSERT_FALSE(transport->Open().failed());
    CollectingReporter reporter;
    Reporter* previous = SetReporter(&reporter);
    // Three sends on one transport must give a single notice that counts 3. The outbox is not
    // emptied between rows and holds six messages after the second, yet the notice still says 3:
    // it counts this transport's messages, not the queue.
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(
          transport->Send({"f@x.jp", {"a@x.jp"}}, kMessage).failure.failed());
    }
    EXPECT_TRUE(reporter.informations.empty());  // not before the end
    EXPECT_FALSE(transport->Close().failed());
    SetReporter(previous);
    ASSERT_EQ(reporter.informations.size(), 1u);
    const std::string& text = reporter.informations[0];
    EXPECT_TRUE(testing::Contains(
        text, "3 通のメールをすぐには送信できなかったため、送信箱 " + outbox_ +
                  " に保存しました。"))
        << text;
    EXPECT_TRUE(testing::Contains(text, c.says)) << text;
    // The reason given with the notice is the failure's own text, the same for the three sends
    // here.
    EXPECT_EQ(reporter.information_details[0], "421 try later");
    EXPECT_TRUE(reporter.texts.empty());  // no error box
  }
}

}  // namespace
}  // namespace tavrin
