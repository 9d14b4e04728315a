// Tests of composing once per run: every message a composer makes is, byte
// for byte, the one ComposeMessage makes of the same input and clock, for
// each body encoding, both charsets and a recipient that sends one message
// back to UTF-8; and the pieces stop at a writer's error.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "submit/compose/message_compose.h"
#include "tests/support/expected_body.h"
#include "tests/support/text.h"

namespace tavrin {
namespace {

using testing::SameBytes;
using testing::WithLfEnds;

class CountingClock final : public MessageClock {
 public:
  std::time_t Now() override { return 1700000000 + 61 * n_; }
  std::string UniqueToken() override { return "t" + std::to_string(++n_); }

 private:
  int n_ = 0;
};

std::string Repeat(std::string_view line, std::size_t size) {
  std::string text;
  text.reserve(size + line.size());
  while (text.size() < size) text += line;
  return text;
}

TEST(MessageComposerTest, EachMessageIsTheOneComposeMessageMakes) {
  const struct {
    const char* label;
    std::string note;
  } bodies[] = {
      {"empty", ""},
      {"ascii, 7bit", "Hello\rworld\nagain\r\nno end"},
      {"japanese, base64", Repeat("東京都千代田区の会議室で。\r", 5000)},
      {"a little 8-bit, quoted-printable",
       Repeat("plain ascii line\r", 40) + "caf\xC3\xA9\r"},
      {"long line", std::string(1200, 'x') + "\r"},
      {"NUL and controls", std::string("a\0b\x01\x0c\r\r\n\n", 9)},
      // Past the size kept encoded: the body is encoded again for each
      // message as it is written.
      {"large japanese",
       Repeat("吾輩は猫である。名前はまだ無い。\r", 17 << 20)},
      {"large ascii", Repeat("The quick brown fox jumps over.\n", 17 << 20)},
  };
  const std::vector<std::vector<MailAddress>> recipient_lists = {
      {{"", "a@example.jp"}},
      {{"山田 花子", "hanako@example.jp"}, {"", "b@example.com"}},
      // Outside ISO-2022-JP: this one message falls back to UTF-8.
      {{"😀", "smile@example.jp"}},
      {{"髙橋", "t@example.jp"}},
      {},
  };
  const MailAddress from = {"山田 太郎", "taro@example.jp"};
  for (MessageCharset charset :
       {MessageCharset::kUtf8, MessageCharset::kIso2022Jp,
        MessageCharset::kAuto}) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(std::string(body.label) + ", charset " +
                   std::to_string(static_cast<int>(charset)));
      CountingClock composer_clock, single_clock;
      const LineText note(body.note);
      MessageComposer composer(from, "定例会議のお知らせ ①", note, charset);
      for (const auto& to : recipient_lists) {
        ComposeInput input;
        input.from = from;
        input.to = to;
        input.subject = "定例会議のお知らせ ①";
        input.note_text = body.note;
        input.charset = charset;
        const std::string expected = ComposeMessage(input, single_clock);
        ASSERT_FALSE(expected.empty());
        std::unique_ptr<MessageText> message =
            composer.Compose(to, composer_clock);
        EXPECT_EQ(message->Size(), expected.size());
        const std::string got = message->ToString();
        EXPECT_TRUE(SameBytes(got, expected));
        // The same with LF line ends, as the outbox asks for it.
        std::string lf;
        ASSERT_EQ(message->WriteLfTo([&](std::string_view piece) {
          lf.append(piece);
          return 0;
        }),
                  0);
        EXPECT_TRUE(SameBytes(lf, WithLfEnds(expected)));
      }
    }
  }
}

TEST(MessageComposerTest, WritingStopsAtTheFirstError) {
  // Seven pieces of headers, then the body: in one piece when it is kept
  // encoded, in many when it is encoded as it is written.
  const struct {
    std::string note;
    std::vector<std::size_t> fail_at;
  } cases[] = {
      {Repeat("東京都千代田区の会議室で。\r", 1 << 20), {0, 1, 3, 6, 7}},
      {Repeat("東京都千代田区の会議室で。\r", 17 << 20), {7, 8, 20, 100}},
  };
  for (const auto& c : cases) {
    for (std::size_t fail_at : c.fail_at) {
      CountingClock clock;
      const LineText note(c.note);
      MessageComposer composer({"", "taro@example.jp"}, "x", note,
                               MessageCharset::kUtf8);
      std::unique_ptr<MessageText> message =
          composer.Compose({{"", "a@example.jp"}}, clock);
      std::size_t calls = 0;
      auto writer = [&](std::string_view) {
        return calls++ == fail_at ? EIO : 0;
      };
      EXPECT_EQ(message->WriteTo(writer), EIO) << fail_at;
      EXPECT_EQ(calls, fail_at + 1) << fail_at;
      calls = 0;
      EXPECT_EQ(message->WriteLfTo(writer), EIO) << fail_at;
      EXPECT_EQ(calls, fail_at + 1) << fail_at;
    }
  }
}

TEST(MessageComposerTest, MadeForItsSenderAndCharsetOnly) {
  const LineText note("y");
  MessageComposer composer({"太郎", "taro@example.jp"}, "x", note,
                           MessageCharset::kAuto);
  EXPECT_TRUE(
      composer.MadeFor({"太郎", "taro@example.jp"}, MessageCharset::kAuto));
  EXPECT_FALSE(
      composer.MadeFor({"次郎", "taro@example.jp"}, MessageCharset::kAuto));
  EXPECT_FALSE(
      composer.MadeFor({"太郎", "jiro@example.jp"}, MessageCharset::kAuto));
  EXPECT_FALSE(
      composer.MadeFor({"太郎", "taro@example.jp"}, MessageCharset::kUtf8));
}

}  // namespace
}  // namespace tavrin
