// Tests of a large file's text left in the slices it is decoded from: the
// slices walk, run by run, to exactly the text of one reading of the whole
// (cuts next to lead octets, undecodable octets, escapes, files with no or
// one line end), and a mail file read that way gives the same header,
// warnings and messages, byte for byte, as its text decoded whole.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/line_text.h"
#include "common/mail_data.h"
#include "common/report.h"
#include "gtest/gtest.h"
#include "mailfile/jis_text.h"
#include "mailfile/legacy_threads.h"
#include "mailfile/mail_file.h"
#include "mailfile/text_decode.h"
#include "submit/compose/message_compose.h"
#include "tests/support/counting_clock.h"
#include "tests/support/encode.h"
#include "tests/support/files.h"

namespace tavrin {
namespace {

using testing::Encode;

std::string Repeat(const std::string& text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// The text of one reading of the whole of bytes in code; nullopt where the
// bytes are not ISO-2022-JP.
struct Whole {
  std::optional<std::string> text;
  std::vector<std::size_t> offsets;
};

Whole ReadWhole(LegacyCode code, const std::string& bytes) {
  Whole whole;
  whole.text.emplace();
  switch (code) {
    case LegacyCode::kCp932:
      ReadCp932(bytes, &*whole.text, &whole.offsets);
      break;
    case LegacyCode::kEucJp:
      ReadEucJp(bytes, &*whole.text, &whole.offsets);
      break;
    case LegacyCode::kIso2022Jp:
      whole.text = ReadIso2022Jp(bytes);
      break;
  }
  return whole;
}

TEST(SliceOnThreadsTest, SlicesWalkToTheTextOfOneReading) {
  const std::string esc = "\x1B";
  const std::string sjis_pair = Encode("会", "CP932");
  const std::string japanese = "東京都千代田区の会議室で。①㈱ ｶﾀｶﾅ abc\r\n";
  const std::string jis =
      Encode("東京都千代田区の会議室で。 abc\n", "ISO-2022-JP");
  const struct {
    const char* label;
    LegacyCode code;
    std::string bytes;
  } cases[] = {
      {"CP932, no line end", LegacyCode::kCp932,
       Repeat(Encode("会議室", "CP932"), 500000)},
      {"EUC-JP, the only LF at the end", LegacyCode::kEucJp,
       Repeat(Encode("会議室", "EUC-JP"), 500000) + "\n"},
      {"CP932, a lead octet before each LF", LegacyCode::kCp932,
       Repeat("a\x82\n\x8F\xA1\n", 600000)},
      {"EUC-JP, a lead octet before each LF", LegacyCode::kEucJp,
       Repeat("a\x8F\n\xA1\n\x8E\n", 500000)},
      {"CP932, a character split by an LF", LegacyCode::kCp932,
       Repeat(sjis_pair.substr(0, 1) + "\n" + sjis_pair.substr(1), 1000000)},
      {"CP932, undecodable octets after each LF", LegacyCode::kCp932,
       Repeat("\n\xFF\x80\xA0x", 700000)},
      {"CP932 text", LegacyCode::kCp932,
       Repeat(Encode(japanese, "CP932"), 100000)},
      {"EUC-JP text", LegacyCode::kEucJp,
       Repeat(Encode(japanese, "EUC-JP"), 100000)},
      {"CP932, mixed octets", LegacyCode::kCp932,
       testing::MixedLegacyOctets(5 << 20, 1)},
      {"EUC-JP, mixed octets", LegacyCode::kEucJp,
       testing::MixedLegacyOctets((4 << 20) + 7, 2)},
      {"ISO-2022-JP lines", LegacyCode::kIso2022Jp, Repeat(jis, 120000)},
      {"ISO-2022-JP, no line end", LegacyCode::kIso2022Jp,
       Repeat(esc + "$B0!0\"" + esc + "(B", 400000)},
      {"ISO-2022-JP, JIS X 0208 left on at line ends", LegacyCode::kIso2022Jp,
       Repeat(esc + "$B0!0\"\n" + esc + "$B0!\r\nabc\n", 200000)},
      {"ISO-2022-JP, an escape cut by an LF near the end",
       LegacyCode::kIso2022Jp, Repeat(jis, 120000) + esc + "$\nB0!\n"},
      {"ISO-2022-JP, an eight-bit octet in the last line",
       LegacyCode::kIso2022Jp, Repeat(jis, 120000) + "\xA4\n"},
  };
  for (const auto& c : cases) {
    const Whole whole = ReadWhole(c.code, c.bytes);
    const auto file = TextStore::OfString(c.bytes);
    for (unsigned threads : {1u, 2u, 4u}) {
      SCOPED_TRACE(std::string(c.label) + ", threads " +
                   std::to_string(threads));
      SlicedText sliced;
      std::vector<std::size_t> offsets;
      const std::optional<EucJpReading> reading = SliceOnThreads(
          c.code, file->bytes(), false, sliced, &offsets, threads);
      ASSERT_EQ(reading.has_value(), whole.text.has_value());
      if (!reading) continue;
      EXPECT_EQ(offsets, whole.offsets);
      // The slices are the file, in order, each but the last cut right
      // after an LF.
      std::string joined;
      for (std::size_t k = 0; k < sliced.slices.size(); ++k) {
        const std::string_view bytes = sliced.slices[k].bytes;
        EXPECT_EQ(bytes.data(), file->bytes().data() + joined.size());
        if (k + 1 < sliced.slices.size()) {
          EXPECT_EQ(bytes.back(), '\n');
        }
        joined.append(bytes);
      }
      EXPECT_TRUE(joined == c.bytes);
      const LineText text = SlicesText(file, sliced, 0);
      std::string walked;
      std::size_t runs = 0;
      text.ForEachRun([&](std::string_view lines, const LineText::Piece& run) {
        EXPECT_TRUE(run.store->decodes());
        EXPECT_EQ(run.size, lines.size());
        EXPECT_TRUE(run.shape == LineText::ShapeOf(lines));
        walked.append(lines);
        ++runs;
        return true;
      });
      EXPECT_EQ(runs, sliced.slices.size());
      EXPECT_TRUE(walked == *whole.text);
      EXPECT_EQ(text.size(), whole.text->size());
      EXPECT_TRUE(text.shape() == LineText::ShapeOf(*whole.text));
      EXPECT_TRUE(text.str() == LineText(*whole.text).str());
      // From a slice on: the text from where that slice's text begins.
      const std::size_t from = sliced.slices.size() / 2;
      std::size_t at = 0;
      for (std::size_t k = 0; k < from; ++k) at += sliced.slices[k].size;
      EXPECT_TRUE(SlicesText(file, sliced, from).str() ==
                  LineText(whole.text->substr(at)).str());
    }
  }
}

class SlicedMailFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = tavrin::testing::MakeTempFolder("sliced");
    ASSERT_FALSE(folder_.empty());
    previous_ = SetReporter(&reporter_);
    ResetOutcomes();
  }
  void TearDown() override { SetReporter(previous_); }

  std::string folder_;
  CollectingReporter reporter_;
  Reporter* previous_ = nullptr;
};

// A mail file past the size read on threads, in each character set, against
// the same text decoded whole: the header, the warning, the body and every
// message made of it (by ComposeMessage and by a composer, CR LF and LF
// forms, in both charsets) are the same, byte for byte.
TEST_F(SlicedMailFileTest, MessagesAreThoseOfTheTextDecodedWhole) {
  const std::string line = "東京都千代田区の会議室で定例会議を行います。 ok\n";
  const std::string japanese = Repeat(line, (13 << 20) / line.size());
  const std::string ascii =
      Repeat("The quick brown fox jumps over the lazy dog.\n", 250000) +
      "会議\n" + std::string(1500, 'x') + "\n";
  // Header lines before the subject: many recipients over more than one
  // slice, and lines that are no field filling more than the whole size.
  const std::string many_to = Repeat("TO: b\n", 200000);
  const std::string filler =
      Repeat("a line that is no field\n", 400000) + "TO: a\n";
  const struct {
    const char* label;
    const char* set;
    std::string header;
    std::string body;
    std::string damage;  // undecodable octets after the body
    std::size_t recipients;
  } cases[] = {
      {"CP932", "CP932", "TO: a\nSUB: 件名\n", japanese, "", 1},
      {"CP932, damaged", "CP932", "TO: a\nSUB: 件名\n", japanese, "\xFF\n", 1},
      {"CP932, mostly ASCII", "CP932", "TO: a\nSUB: 件名\n", ascii, "", 1},
      {"CP932, a header of many slices", "CP932", many_to + "SUB: 件名\n",
       japanese, "", 200000},
      {"EUC-JP, damaged", "EUC-JP", "TO: a\nSUB: 件名\n", japanese, "\x8F\n",
       1},
      {"ISO-2022-JP", "ISO-2022-JP", "TO: a\nSUB: 件名\n", japanese, "", 1},
      {"CP932, no body", "CP932", filler + "SUB: 件名", "", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string bytes = Encode(c.header + c.body, c.set) + c.damage;
    ASSERT_GE(bytes.size(), kThreadedReadFrom);
    const std::string path = folder_ + "/big.txt";
    ASSERT_TRUE(tavrin::testing::WriteFile(path, bytes));
    reporter_.warnings.clear();
    MailData data;
    ASSERT_EQ(ReadMailFile(path, "", data), 0);
    EXPECT_EQ(data.Subject, " 件名");
    EXPECT_EQ(data.Recipients.size(), c.recipients);
    EXPECT_EQ(reporter_.warnings.size(), c.damage.empty() ? 0u : 1u);
    // The same text decoded whole, its header dropped.
    std::string whole = DecodeToUtf8(bytes, "UTF-8");
    whole.erase(0, whole.find("SUB: 件名") + std::string("SUB: 件名").size());
    if (!whole.empty()) whole.erase(0, 1);
    const LineText expected(whole);
    EXPECT_TRUE(data.BodyText.str() == expected.str());
    bool decodes = false;
    for (const LineText::Piece& piece : data.BodyText.pieces()) {
      decodes = decodes || piece.store->decodes();
    }
    EXPECT_EQ(decodes, !c.body.empty());
    const MailAddress from = {"山田 太郎", "taro@example.jp"};
    const std::vector<MailAddress> to = {{"", "a@example.jp"}};
    for (MessageCharset charset :
         {MessageCharset::kUtf8, MessageCharset::kIso2022Jp}) {
      SCOPED_TRACE(static_cast<int>(charset));
      ComposeInput input{from, to, "件名", expected, charset};
      tavrin::testing::CountingTokenClock whole_clock;
      const std::string want = ComposeMessage(input, whole_clock);
      ASSERT_FALSE(want.empty());
      input.note_text = data.BodyText;
      tavrin::testing::CountingTokenClock sliced_clock;
      EXPECT_TRUE(ComposeMessage(input, sliced_clock) == want);
      tavrin::testing::CountingTokenClock composer_clock;
      MessageComposer composer(from, "件名", data.BodyText, charset);
      const auto message = composer.Compose(to, composer_clock);
      EXPECT_TRUE(message->ToString() == want);
      EXPECT_EQ(message->Size(), want.size());
      std::string lf_form;
      ASSERT_EQ(message->WriteLfTo([&](std::string_view piece) {
        lf_form.append(piece);
        return 0;
      }),
                0);
      std::string want_lf = want;
      std::erase(want_lf, '\r');
      EXPECT_TRUE(lf_form == want_lf);
      // The next message of the run walks the body again, to the same.
      const std::vector<MailAddress> next = {{"花子", "hanako@example.jp"}};
      input.to = next;
      input.note_text = expected;
      const std::string want_next = ComposeMessage(input, whole_clock);
      EXPECT_TRUE(composer.Compose(next, composer_clock)->ToString() ==
                  want_next);
    }
  }
}

// A large CP932 mail file rewritten in place while its text is left in it
// ends the run once that text has been used, as a mapped UTF-8 file does;
// unchanged, nothing happens.
TEST_F(SlicedMailFileTest, FileRewrittenInPlaceEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string line = "東京都千代田区の会議室で定例会議を行います。 ok\n";
  const std::string bytes = Encode(
      "TO: a\nSUB: 件名\n" + Repeat(line, (13 << 20) / line.size()), "CP932");
  const std::string path = folder_ + "/big.txt";
  ASSERT_TRUE(tavrin::testing::WriteFile(path, bytes));
  MailData data;
  ASSERT_EQ(ReadMailFile(path, "", data), 0);
  ASSERT_TRUE(data.BodyText.pieces().back().store->decodes());
  const std::string body = data.BodyText.str();
  data.BodyText.EndRunIfChanged();  // returns: nothing changed
  auto rewrite = [&] {
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0 || pwrite(fd, "abcd", 4, bytes.size() / 2) != 4) std::_Exit(1);
    close(fd);
    if (data.BodyText.str() == body) std::_Exit(2);  // read again
    data.BodyText.EndRunIfChanged();
    std::_Exit(0);
  };
  EXPECT_EXIT(rewrite(), ::testing::ExitedWithCode(66), "Tavrin: ");
}

}  // namespace
}  // namespace tavrin
