// Tests of messages handed to a transport in pieces: the outbox writes them
// as they come, with CR LF as LF also where a piece ends between the CR and
// its LF, and a failing piece leaves nothing behind; the sendmail program's
// input is written the same way; other transports get the message whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "submit/mail_profile.h"
#include "submit/queue/outbox.h"
#include "submit/transport/transport.h"
#include "tests/support/expected_body.h"
#include "tests/support/files.h"
#include "tests/support/pieced_message.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_smtp_server.h"

namespace tavrin {
namespace {

using testing::PiecedMessage;
using testing::WithLfEnds;

namespace fs = std::filesystem;
using testing::EntriesIn;
using testing::MakeTempFolder;
using testing::ReadWholeFile;

// Texts whose line ends a cut can fall inside.
const std::string kCutTexts[] = {
    "Subject: a\r\n\r\nb\r\n",
    "Subject: a\r\n\r\nlone\rcr\r\r\n\r",
    "\r\r\n\n\r",
};

// Calls check(message, text, label) for every cut of each text into three
// pieces (empty ones too).
template <typename Check>
void ForEveryCut(Check&& check) {
  for (const std::string& text : kCutTexts) {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      for (std::size_t j = i; j <= text.size(); ++j) {
        check(PiecedMessage(
                  {text.substr(0, i), text.substr(i, j - i), text.substr(j)}),
              text,
              "cut at " + std::to_string(i) + " and " + std::to_string(j));
      }
    }
  }
}

// A large body in many pieces, longer than the write buffers, and the
// whole it makes.
std::pair<PiecedMessage, std::string> BigMessage() {
  std::vector<std::string> pieces = {"Subject: big\r\n\r\n"};
  std::string whole = pieces[0];
  for (int i = 0; i < 3000; ++i) {
    pieces.push_back(std::string(97, 'a' + i % 26) + "\r");
    pieces.push_back("\n");
    whole += pieces[pieces.size() - 2] + pieces.back();
  }
  pieces.push_back(std::string(1 << 18, 'z'));
  whole += pieces.back();
  return {PiecedMessage(std::move(pieces)), whole};
}

// The outbox transport over folder, opened; nullptr when it cannot open.
std::unique_ptr<Transport> OpenOutbox(const std::string& folder) {
  MailProfile profile;
  profile.outbox_folder = folder;
  std::unique_ptr<Transport> transport =
      MakeOutboxTransport(OutboxFolder(profile));
  if (transport->Open().failed()) transport.reset();
  return transport;
}

// Every cut of the text into two or three pieces (empty ones too) gives the
// same file.
TEST(MessagePiecesTest, OutboxWritesPiecesWithLfEndsAcrossEveryCut) {
  const std::string folder = MakeTempFolder("pieces") + "/outbox";
  std::unique_ptr<Transport> transport = OpenOutbox(folder);
  ASSERT_TRUE(transport);
  const Envelope envelope = {"taro@example.jp", {"hanako@example.jp"}};
  ForEveryCut([&](const PiecedMessage& message, const std::string& text,
                  const std::string& label) {
    SendResult result = transport->SendText(envelope, message);
    ASSERT_FALSE(result.failure.failed()) << result.failure.description;
    transport->Settle();
    std::vector<std::string> files = EntriesIn(folder + "/new");
    ASSERT_EQ(files.size(), 1u);
    const std::string path = folder + "/new/" + files[0];
    EXPECT_EQ(ReadWholeFile(path), WithLfEnds(text)) << label;
    fs::remove(path);
  });
  const auto [big, whole] = BigMessage();
  ASSERT_FALSE(transport->SendText(envelope, big).failure.failed());
  transport->Settle();
  std::vector<std::string> files = EntriesIn(folder + "/new");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(ReadWholeFile(folder + "/new/" + files[0]) == WithLfEnds(whole));
}

TEST(MessagePiecesTest, OutboxLeavesNothingWhenAPieceFails) {
  const std::string folder = MakeTempFolder("pieces-fail") + "/outbox";
  std::unique_ptr<Transport> transport = OpenOutbox(folder);
  ASSERT_TRUE(transport);
  PiecedMessage message({"Subject: a\r\n\r\n", std::string(1 << 17, 'b')},
                        ENOMEM);
  SendResult result =
      transport->SendText({"taro@example.jp", {"hanako@example.jp"}}, message);
  EXPECT_TRUE(result.failure.failed());
  EXPECT_TRUE(EntriesIn(folder + "/new").empty());
  EXPECT_TRUE(EntriesIn(folder + "/tmp").empty());
}

MailProfile RecordingSendmail() {
  MailProfile profile;
  profile.transport = TransportKind::kSendmail;
  profile.sendmail.program =
      std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/sendmail/record.sh";
  return profile;
}

// The sendmail program's input is written from the pieces as they come:
// every cut, and a message longer than the write buffer, reach the program
// as the joined message would, each CR LF as LF.
TEST(MessagePiecesTest, SendmailGetsPiecesWithLfEndsAcrossEveryCut) {
  const std::string record = MakeTempFolder("pieces-sendmail") + "/argv";
  testing::ScopedEnv record_env("TAVRIN_TEST_RECORD", record.c_str());
  std::unique_ptr<Transport> transport =
      MakeSendmailTransport(RecordingSendmail().sendmail);
  ASSERT_FALSE(transport->Open().failed());
  const Envelope envelope = {"taro@example.jp", {"hanako@example.jp"}};
  ForEveryCut([&](const PiecedMessage& message, const std::string& text,
                  const std::string& label) {
    SendResult result = transport->SendText(envelope, message);
    ASSERT_FALSE(result.failure.failed()) << result.failure.description;
    EXPECT_EQ(ReadWholeFile(record + ".in"), WithLfEnds(text)) << label;
  });
  const auto [big, whole] = BigMessage();
  bool done = false;
  transport->SendQueuedText(envelope, big, [&](SendResult result) {
    EXPECT_FALSE(result.failure.failed()) << result.failure.description;
    done = true;
  });
  transport->Settle();
  EXPECT_TRUE(done);
  EXPECT_TRUE(ReadWholeFile(record + ".in") == WithLfEnds(whole));
}

// A message that cannot be read to its end (a queued file gone bad) is
// never handed to the program, and the failure says it is the message's.
TEST(MessagePiecesTest, SendmailRunsNothingForAMessageThatFails) {
  const std::string record = MakeTempFolder("pieces-sendmail-fail") + "/argv";
  testing::ScopedEnv record_env("TAVRIN_TEST_RECORD", record.c_str());
  std::unique_ptr<Transport> transport =
      MakeSendmailTransport(RecordingSendmail().sendmail);
  ASSERT_FALSE(transport->Open().failed());
  PiecedMessage message({"Subject: a\r\n\r\n", std::string(1 << 17, 'b')}, EIO);
  SendResult result =
      transport->SendText({"taro@example.jp", {"hanako@example.jp"}}, message);
  EXPECT_TRUE(result.failure.failed());
  EXPECT_EQ(result.failure.kind, FailureKind::kTemporary);
  EXPECT_NE(result.failure.description.find("メールを読めません"),
            std::string::npos)
      << result.failure.description;
  EXPECT_FALSE(fs::exists(record));
  ASSERT_EQ(result.recipients.size(), 1u);
  EXPECT_EQ(result.recipients[0].status, RecipientStatus::kWaiting);
}

// A transport without its own SendText gets the pieces joined into Send.
TEST(MessagePiecesTest, OtherTransportsGetTheMessageWhole) {
  class Recording final : public Transport {
   public:
    MailFailure Open() override { return MailFailure(); }
    SendResult Send(const Envelope&, const std::string& message) override {
      sent.push_back(message);
      return SendResult();
    }
    MailFailure Close() override { return MailFailure(); }
    std::vector<std::string> sent;
  } transport;
  PiecedMessage message({"Subject: a\r", "\n\r\n", "", "body\r\n"});
  EXPECT_FALSE(transport.SendText({"a@example.jp", {"b@example.jp"}}, message)
                   .failure.failed());
  EXPECT_EQ(transport.sent,
            std::vector<std::string>{"Subject: a\r\n\r\nbody\r\n"});
}

}  // namespace
}  // namespace tavrin
