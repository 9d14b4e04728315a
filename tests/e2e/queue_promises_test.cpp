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
  // One line a recipient for the send, one for each the flush served.
  const std::string log = ReadWholeFile(log_);
  EXPECT_EQ(Count(log, "\tsent\taccepted\t"), to.size());
  EXPECT_EQ(Count(log, "\tdeferred\t451 4.3.0 relay gone for now"),
            owed.size());
}

}  // namespace
}  // namespace tavrin::testing
