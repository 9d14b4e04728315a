// The body as the SMTP client writes it from pieces: the same octets as
// the whole-string forms, wherever the pieces and the buffer are cut, in
// buffers of one size, and the count BDAT announces.
#include "submit/smtp/body.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/message_text.h"
#include "submit/smtp/client.h"
#include "tests/support/pieced_message.h"
#include "tests/support/text.h"

namespace tavrin {
namespace {

using testing::PiecedMessage;
using testing::SameBytes;

// The cases build their pieces from this size, so line ends and dots keep falling on the buffer's
// edge if it changes.
constexpr std::size_t kBuffer = SmtpBodyWriter::kBufferSize;

struct Written {
  std::string octets;
  // The tail that Finish hands back is not among these, as it may be shorter.
  std::vector<std::size_t> flushes;  // the size of each full buffer
  std::uint64_t body_octets = 0;
};

// Runs the writer in the order it is used in: prefix, pieces, Finish. The octets are what the
// flushes received followed by the rest from Finish. Returning true from the flush tells the
// writer to go on.
Written Write(const std::vector<std::string>& pieces, SmtpBodyWriter::Mode mode,
              std::string_view prefix = {}) {
  Written out;
  SmtpBodyWriter writer(mode, [&](std::string_view full) {
    out.flushes.push_back(full.size());
    out.octets.append(full);
    return true;
  });
  writer.Prefix(prefix);
  for (const std::string& piece : pieces) writer.Add(piece);
  std::string rest;
  EXPECT_TRUE(writer.Finish(&rest));
  out.octets += rest;
  out.body_octets = writer.body_octets();
  return out;
}

std::string Joined(const std::vector<std::string>& pieces) {
  std::string whole;
  for (const std::string& piece : pieces) whole += piece;
  return whole;
}

TEST(SmtpBodyWriterTest, PiecesCutAnywhereGiveTheOctetsOfTheWholeBody) {
  // The CR that follows is octet number kBuffer, so the LF opens the next buffer and the dot after
  // it must still count as first in its line.
  const std::string line(kBuffer - 1, 'x');  // its CR ends a buffer
  struct {
    const char* name;
    std::vector<std::string> pieces;
    // A lone CR and a lone LF each become CR LF, but a missing last line end is not added: "a"
    // stays "a".
    std::string crlf;     // after BDAT
    // A dot that begins a line is doubled, and a missing last line end is added before the
    // end-of-data line: "a" becomes "a\r\n.\r\n", and an empty body just ".\r\n".
    std::string stuffed;  // after DATA, with the end-of-data line
  } cases[] = {
      {"empty", {}, "", ".\r\n"},
      {"empty pieces", {"", ""}, "", ".\r\n"},
      {"lines beginning with a dot",
       {".a\r\n", "..b\r\n.\r\n"},
       ".a\r\n..b\r\n.\r\n",
       "..a\r\n...b\r\n..\r\n.\r\n"},
      {"dot at the start of a piece after a line end",
       {"a\r\n", ".b"},
       "a\r\n.b",
       "a\r\n..b\r\n.\r\n"},
      {"CR at the end of a piece, LF at the start of the next",
       {"a\r", "\n.b\r", "\nc"},
       "a\r\n.b\r\nc",
       "a\r\n..b\r\nc\r\n.\r\n"},
      {"lone CR", {"a\rb\r"}, "a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"lone CR at a piece's end before text",
       {"a\r", "b"},
       "a\r\nb",
       "a\r\nb\r\n.\r\n"},
      {"lone LF", {"a\nb\n", "\n"}, "a\r\nb\r\n\r\n", "a\r\nb\r\n\r\n.\r\n"},
      {"no last line end", {"a"}, "a", "a\r\n.\r\n"},
      {"line end across the buffer's end",
       {line + "\r", "\n.y\r\n"},
       line + "\r\n.y\r\n",
       line + "\r\n..y\r\n.\r\n"},
      {"exactly one buffer",
       {std::string(kBuffer, 'z')},
       std::string(kBuffer, 'z'),
       std::string(kBuffer, 'z') + "\r\n.\r\n"},
      {"dot first in the next buffer",
       {std::string(kBuffer - 2, 'q') + "\r\n", "." + std::string(10, 'r')},
       std::string(kBuffer - 2, 'q') + "\r\n." + std::string(10, 'r'),
       std::string(kBuffer - 2, 'q') + "\r\n.." + std::string(10, 'r') +
           "\r\n.\r\n"},
      {"base64 lines over several buffers",
       std::vector<std::string>(3000, std::string(76, 'Q') + "\r\n"),
       [] {
         // 3000 lines of 78 octets, 234000 in total, with line ends that fall at changing places
         // in the buffers.
         std::string s;
         for (int i = 0; i < 3000; ++i) s += std::string(76, 'Q') + "\r\n";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += std::string(76, 'Q') + "\r\n";
         return s + ".\r\n";
       }()},
  };
  for (const auto& c : cases) {
    const Written crlf = Write(c.pieces, SmtpBodyWriter::Mode::kCrLf);
    EXPECT_TRUE(SameBytes(crlf.octets, c.crlf)) << c.name;
    // The count is that of the converted octets, not of the pieces: "a\nb\n" and "\n" hold 5
    // octets and count as 8.
    EXPECT_EQ(crlf.body_octets, c.crlf.size()) << c.name;
    const Written stuffed = Write(c.pieces, SmtpBodyWriter::Mode::kDotStuffed);
    EXPECT_TRUE(SameBytes(stuffed.octets, c.stuffed)) << c.name;
    // The whole-string forms say the same of the joined body.
    EXPECT_TRUE(SameBytes(WithCrLf(Joined(c.pieces)), c.crlf)) << c.name;
    EXPECT_TRUE(SameBytes(DotStuffed(Joined(c.pieces)), c.stuffed)) << c.name;
    // Memory stays flat: every write but the last is one buffer long.
    for (std::size_t size : stuffed.flushes) {
      EXPECT_GE(size, kBuffer) << c.name;
      // A buffer may run a few octets over its size before it is flushed, so the check allows 8
      // more instead of exactly kBuffer.
      EXPECT_LE(size, kBuffer + 8) << c.name;
    }
    // SmtpBody counts what BDAT announces without writing it.
    const PiecedMessage text(c.pieces);
    const SmtpBody body = SmtpBody::Of(text);
    EXPECT_EQ(body.octets, c.crlf.size()) << c.name;
    // The bodies in this table are plain ASCII.
    EXPECT_FALSE(body.eight_bit) << c.name;
  }
}

// Mixes CR LF, lone CR, lone LF, CR before CR LF and dots at line starts in 16 octets, so each cut
// tests what the writer must remember between pieces: whether a CR came last and whether a line
// has just begun.
TEST(SmtpBodyWriterTest, EveryCutOfASmallBodyGivesTheSameOctets) {
  const std::string body = ".a\r\n\r.\n\nb\r\r\n.c\n.";
  const std::string crlf = WithCrLf(body);
  const std::string stuffed = DotStuffed(body);
  for (std::size_t i = 0; i <= body.size(); ++i) {
    // j starts at i, so empty pieces occur too: 17 places for i and j give 153 pairs, from three
    // pieces with two of them empty to three filled ones.
    for (std::size_t j = i; j <= body.size(); ++j) {
      const std::vector<std::string> pieces = {
          body.substr(0, i), body.substr(i, j - i), body.substr(j)};
      const std::string cut =
          "cut at " + std::to_string(i) + " and " + std::to_string(j);
      EXPECT_EQ(Write(pieces, SmtpBodyWriter::Mode::kCrLf).octets, crlf) << cut;
      EXPECT_EQ(Write(pieces, SmtpBodyWriter::Mode::kDotStuffed).octets,
                stuffed)
          << cut;
      EXPECT_EQ(SmtpBody::Of(PiecedMessage(pieces)).octets, crlf.size()) << cut;
    }
  }
}

TEST(SmtpBodyWriterTest, APrefixGoesFirstAndIsNotCounted) {
  // Too long for one buffer, so the prefix itself has to be flushed in part before the body
  // begins.
  const std::string commands(kBuffer + 100, 'C');  // longer than a buffer
  const Written out = Write({"a\nb"}, SmtpBodyWriter::Mode::kCrLf, commands);
  EXPECT_TRUE(SameBytes(out.octets, commands + "a\r\nb"));
  // "a\nb" is written as "a\r\nb", 4 octets; the prefix adds nothing to the number that BDAT
  // announces.
  EXPECT_EQ(out.body_octets, 4u);
}

// Three buffers' worth in one Add would need several flushes. After the first returns false no
// other follows, and the refusal lasts: the next Add and Finish return false too.
TEST(SmtpBodyWriterTest, AFlushThatSaysStopEndsTheWriting) {
  int flushes = 0;
  SmtpBodyWriter writer(SmtpBodyWriter::Mode::kCrLf, [&](std::string_view) {
    ++flushes;
    return false;
  });
  EXPECT_FALSE(writer.Add(std::string(kBuffer * 3, 'x')));
  EXPECT_FALSE(writer.Add("more"));
  std::string rest;
  EXPECT_FALSE(writer.Finish(&rest));
  EXPECT_EQ(flushes, 1);
}

TEST(SmtpBodyTest, EightBitAndTheComposersWord) {
  struct {
    const char* name;
    std::vector<std::string> pieces;
    bool eight_bit;
  } cases[] = {
      {"ASCII", {"abc\r\n"}, false},
      {"UTF-8 in the second piece", {"a\n", "\xe3\x81\x82"}, true},
      {"DEL is 7-bit", {"\x7f"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SmtpBody::Of(PiecedMessage(c.pieces)).eight_bit, c.eight_bit)
        << c.name;
  }
  // A text that vouches for CR LF and 7-bit octets is taken at its word.
  class Vouched final : public MessageText {
   public:
    // Writes no piece, so counting the pieces would give 0; the 42 expected below can only come
    // from Size().
    int WriteTo(const PieceWriter&) const override { return 0; }
    std::size_t Size() const override { return 42; }
    bool CrLfSevenBit() const override { return true; }
  } vouched;
  const SmtpBody body = SmtpBody::Of(vouched);
  EXPECT_EQ(body.octets, 42u);
  EXPECT_FALSE(body.eight_bit);
}

}  // namespace
}  // namespace tavrin
