// Tests of the body walk: for a table of note texts (every line-end form,
// NUL, a last line without an end, runs joined, text longer than a piece)
// the pieces join to the body with CR LF or LF line ends, the shape found
// from the note is the shape of those octets, and the encoding it chooses
// follows the 8-bit octets and the longest line.
#include "submit/compose/body_chunks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "tests/support/expected_body.h"

namespace tavrin {
namespace {

using testing::WithLfEnds;

std::string Repeat(std::string_view line, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += line;
  return text;
}

std::string Walk(const LineText& text, bool lf_only) {
  std::string out;
  EXPECT_TRUE(ForEachBodyChunk(
      text,
      [&](const char* data, std::size_t size) {
        out.append(data, size);
        return true;
      },
      lf_only));
  return out;
}

LineText Joined(std::string first, std::string second) {
  LineText text(std::move(first));
  text.Append(LineText(std::move(second)));
  return text;
}

struct Case {
  const char* name;
  LineText note;
  std::string body;  // with CR LF line ends
  BodyEncoding encoding;
};

TEST(BodyChunksTest, WalksTheNoteIntoTheBodyAndItsShape) {
  const std::string japanese = "東京都千代田区の会議室で定例会議を行います。";
  const Case cases[] = {
      {"empty", LineText(), "", BodyEncoding::k7Bit},
      {"one line without an end", "abc", "abc\r\n", BodyEncoding::k7Bit},
      {"LF", "a\nb\n", "a\r\nb\r\n", BodyEncoding::k7Bit},
      {"CR", "a\rb\r", "a\r\nb\r\n", BodyEncoding::k7Bit},
      {"CR LF", "a\r\nb\r\n", "a\r\nb\r\n", BodyEncoding::k7Bit},
      {"mixed ends", "a\r\nb\rc\nd", "a\r\nb\r\nc\r\nd\r\n",
       BodyEncoding::k7Bit},
      {"empty lines", "\n\r\r\n\n", "\r\n\r\n\r\n\r\n", BodyEncoding::k7Bit},
      {"NUL dropped", LineText(std::string("x\0y\n\0", 5)), "xy\r\n\r\n",
       BodyEncoding::k7Bit},
      {"other controls kept", "a\tb\x0b\x0c\x01z\n", "a\tb\x0b\x0c\x01z\r\n",
       BodyEncoding::k7Bit},
      {"runs joined, the first without an end", Joined("a\nb", "c\n"),
       "a\r\nb\r\nc\r\n", BodyEncoding::k7Bit},
      {"line of 998", Repeat("a", 998) + "\n", Repeat("a", 998) + "\r\n",
       BodyEncoding::k7Bit},
      {"line of 999", Repeat("a", 999) + "\n", Repeat("a", 999) + "\r\n",
       BodyEncoding::kGMime},
      {"a little 8-bit", "caf\xc3\xa9 and a long enough line of ASCII\n",
       "caf\xc3\xa9 and a long enough line of ASCII\r\n", BodyEncoding::kGMime},
      {"Japanese", japanese + "\n" + japanese,
       japanese + "\r\n" + japanese + "\r\n", BodyEncoding::kBase64},
      {"longer than a piece", Repeat(japanese + " text\r\n", 3000),
       Repeat(japanese + " text\r\n", 3000), BodyEncoding::kBase64},
      {"long ASCII with NUL and CR", Repeat(std::string("ab\0c\r", 5), 40000),
       Repeat("abc\r\n", 40000), BodyEncoding::k7Bit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Walk(c.note, false), c.body);
    EXPECT_EQ(Walk(c.note, true), WithLfEnds(c.body));

    const BodyShape of_note = BodyShape::OfNote(c.note);
    BodyShape added;
    added.Add(c.body.data(), c.body.size());
    EXPECT_EQ(of_note.size(), c.body.size());
    EXPECT_EQ(added.size(), c.body.size());
    EXPECT_EQ(of_note.Encoding(), c.encoding);
    EXPECT_EQ(added.Encoding(), c.encoding);
  }
}

TEST(BodyChunksTest, StopsWhenAPieceIsRefused) {
  const LineText note(Repeat("a line of text\n", 20000));
  int pieces = 0;
  EXPECT_FALSE(ForEachBodyChunk(note, [&](const char*, std::size_t size) {
    EXPECT_LE(size, std::size_t{57 * 1152 + 2});
    ++pieces;
    return false;
  }));
  EXPECT_EQ(pieces, 1);
}

}  // namespace
}  // namespace tavrin
