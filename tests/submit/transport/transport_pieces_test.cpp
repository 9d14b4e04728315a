// Tests of messages handed to a transport in pieces: the outbox writes them
// as they come, with CR LF as LF also where a piece ends between the CR and
// its LF, and a failing piece leaves nothing behind; the other transports
// get the message whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "submit/mail_profile.h"
#include "submit/queue/outbox.h"
#include "submit/transport/transport.h"
#include "tests/support/expected_body.h"
#include "tests/support/files.h"
#include "tests/support/test_smtp_server.h"

namespace tavrin {
namespace {

using testing::WithLfEnds;

namespace fs = std::filesystem;
using testing::EntriesIn;
using testing::MakeTempFolder;
using testing::ReadWholeFile;

// A message given as the pieces it is cut into, the last one failing with
// `error` when that is not 0.
class PiecedMessage final : public MessageText {
 public:
  PiecedMessage(std::vector<std::string> pieces, int error = 0)
      : pieces_(std::move(pieces)), error_(error) {}

  int WriteTo(const PieceWriter& write) const override {
    for (const std::string& piece : pieces_) {
      if (int error = write(piece)) return error;
    }
    return error_ != 0 ? write(""), error_ : 0;
  }

  std::size_t Size() const override {
    std::size_t size = 0;
    for (const std::string& piece : pieces_) size += piece.size();
    return size;
  }

 private:
  std::vector<std::string> pieces_;
  int error_;
};

// Every cut of the text into two or three pieces (empty ones too) gives the
// same file.
TEST(MessagePiecesTest, OutboxWritesPiecesWithLfEndsAcrossEveryCut) {
  const std::string folder = MakeTempFolder("pieces") + "/outbox";
  MailProfile profile;
  profile.outbox_folder = folder;
  std::unique_ptr<Transport> transport =
      MakeOutboxTransport(OutboxFolder(profile));
  ASSERT_FALSE(transport->Open().failed());
  const Envelope envelope = {"taro@example.jp", {"hanako@example.jp"}};
  const std::string texts[] = {
      "Subject: a\r\n\r\nb\r\n",
      "Subject: a\r\n\r\nlone\rcr\r\r\n\r",
      "\r\r\n\n\r",
  };
  for (const std::string& text : texts) {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      for (std::size_t j = i; j <= text.size(); ++j) {
        PiecedMessage message(
            {text.substr(0, i), text.substr(i, j - i), text.substr(j)});
        SendResult result = transport->SendText(envelope, message);
        ASSERT_FALSE(result.failure.failed()) << result.failure.description;
        transport->Settle();
        std::vector<std::string> files = EntriesIn(folder + "/new");
        ASSERT_EQ(files.size(), 1u);
        const std::string path = folder + "/new/" + files[0];
        EXPECT_EQ(ReadWholeFile(path), WithLfEnds(text))
            << "cut at " << i << " and " << j;
        fs::remove(path);
      }
    }
  }
  // A large body in many pieces, longer than the write buffer.
  std::vector<std::string> pieces = {"Subject: big\r\n\r\n"};
  std::string whole = pieces[0];
  for (int i = 0; i < 3000; ++i) {
    pieces.push_back(std::string(97, 'a' + i % 26) + "\r");
    pieces.push_back("\n");
    whole += pieces[pieces.size() - 2] + pieces.back();
  }
  pieces.push_back(std::string(1 << 18, 'z'));
  whole += pieces.back();
  ASSERT_FALSE(
      transport->SendText(envelope, PiecedMessage(pieces)).failure.failed());
  transport->Settle();
  std::vector<std::string> files = EntriesIn(folder + "/new");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(ReadWholeFile(folder + "/new/" + files[0]) == WithLfEnds(whole));
}

TEST(MessagePiecesTest, OutboxLeavesNothingWhenAPieceFails) {
  const std::string folder = MakeTempFolder("pieces-fail") + "/outbox";
  MailProfile profile;
  profile.outbox_folder = folder;
  std::unique_ptr<Transport> transport =
      MakeOutboxTransport(OutboxFolder(profile));
  ASSERT_FALSE(transport->Open().failed());
  PiecedMessage message({"Subject: a\r\n\r\n", std::string(1 << 17, 'b')},
                        ENOMEM);
  SendResult result =
      transport->SendText({"taro@example.jp", {"hanako@example.jp"}}, message);
  EXPECT_TRUE(result.failure.failed());
  EXPECT_TRUE(EntriesIn(folder + "/new").empty());
  EXPECT_TRUE(EntriesIn(folder + "/tmp").empty());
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
