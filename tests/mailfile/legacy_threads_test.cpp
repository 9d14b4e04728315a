/*
 * Checks that reading legacy Japanese text in parts on several threads gives what one reading of
 * the whole gives. The plain readers supply the expected text, counts and offsets, and the same
 * bytes are then read with 1, 2, 3, 4 and 7 threads. Many inputs put lead octets, escapes or
 * undecodable octets next to line ends, since that is where the bytes are cut. Further tests take
 * a large file through DecodeToUtf8 and check the cuts themselves.
 */
#include "mailfile/legacy_threads.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "mailfile/jis_text.h"
#include "mailfile/text_decode.h"
#include "tests/support/encode.h"

namespace tavrin {
namespace {

using testing::Encode;

std::string Repeat(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

struct Whole {
  std::string text;
  std::vector<std::size_t> offsets;
  EucJpReading reading;
};

// For CP932 only bad is set. The test compares characters and kana as well, so ReadOnThreads has
// to leave those two at their initial values for CP932.
Whole ReadWhole(bool eucjp, const std::string& bytes) {
  Whole whole;
  if (eucjp) {
    whole.reading = ReadEucJp(bytes, &whole.text, &whole.offsets);
  } else {
    whole.reading.bad = ReadCp932(bytes, &whole.text, &whole.offsets);
  }
  return whole;
}

TEST(ReadOnThreadsTest, GivesTheTextOfOneReading) {
  const std::string japanese =
      "東京都千代田区の会議室で定例会議を行います。①㈱ ｶﾀｶﾅ abc\r\n";
  const std::string pair_cp932 = Encode("会", "CP932");
  struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"no line end", Repeat(Encode("会議室", "CP932"), 50000)},
      {"the only LF at the end",
       Repeat(Encode("会議室", "EUC-JP"), 50000) + "\n"},
      {"only LFs", std::string(1000, '\n')},
      {"a lead octet before each LF", Repeat("a\x82\n\x8F\xA1\n", 40000)},
      {"undecodable octets after each LF", Repeat("\n\xFF\x80\xA0x", 40000)},
      {"a character split by an LF",
       Repeat(pair_cp932.substr(0, 1) + "\n" + pair_cp932.substr(1), 40000)},
      {"CP932 text past a piece", Repeat(Encode(japanese, "CP932"), 40000)},
      {"EUC-JP text past a piece", Repeat(Encode(japanese, "EUC-JP"), 40000)},
      {"mixed octets", testing::MixedLegacyOctets(3 << 20, 1)},
      {"mixed octets, another draw",
       testing::MixedLegacyOctets((2 << 20) + 7, 2)},
  };
  for (const auto& c : cases) {
    // Both readers get each input, whatever it was encoded in, so text of one charset also goes
    // through the reader of the other.
    for (bool eucjp : {false, true}) {
      const Whole whole = ReadWhole(eucjp, c.bytes);
      for (unsigned threads : {1u, 2u, 3u, 4u, 7u}) {
        SCOPED_TRACE(std::string(c.label) + (eucjp ? ", EUC-JP" : ", CP932") +
                     ", threads " + std::to_string(threads));
        std::string text;
        std::vector<std::size_t> offsets;
        const EucJpReading reading =
            ReadOnThreads(eucjp, c.bytes, false, text, &offsets, threads);
        // EXPECT_EQ would print both strings on a mismatch, and they run to megabytes here.
        EXPECT_TRUE(text == whole.text);
        // Offsets count from the start of the whole input, so those found in a later part have to
        // be moved on by where that part begins.
        EXPECT_EQ(offsets, whole.offsets);
        EXPECT_EQ(reading.bad, whole.reading.bad);
        EXPECT_EQ(reading.characters, whole.reading.characters);
        EXPECT_EQ(reading.kana, whole.reading.kana);
        std::string unreported;
        ReadOnThreads(eucjp, c.bytes, false, unreported, nullptr, threads);
        EXPECT_TRUE(unreported == whole.text);
      }
    }
  }
}

// A file past the size that is read on threads, through the decoding the
// mail file gets: lines that each read alone, so the text is known, with an
// undecodable octet on every line and the line numbers reported in order.
TEST(ReadOnThreadsTest, DecodesALargeFileAsItsLines) {
  const std::string line = "会議室で定例会議を行います。ｶﾅ abc";
  // With the 0xFF and the LF, a line takes 36 octets in CP932 and 38 in EUC-JP, so dividing by 30
  // gives more than enough lines; the assertion below makes sure.
  const std::size_t lines = kThreadedReadFrom / 30 + 1000;
  struct {
    const char* label;
    const char* charset;
    // Under UTF-8 the codeset does not name the charset of the bytes, so DecodeToUtf8 has to tell
    // CP932 from EUC-JP by the bytes.
    const char* codeset;
  } cases[] = {
      {"CP932 under a Shift_JIS locale", "CP932", "SHIFT_JIS"},
      {"EUC-JP under an EUC-JP locale", "EUC-JP", "EUC-JP"},
      {"CP932 under a UTF-8 locale", "CP932", "UTF-8"},
      {"EUC-JP under a UTF-8 locale", "EUC-JP", "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string bytes = Repeat(Encode(line, c.charset) + "\xFF\n", lines);
    ASSERT_GE(bytes.size(), kThreadedReadFrom);
    std::vector<std::size_t> bad_lines;
    const std::string text = DecodeToUtf8(bytes, c.codeset, &bad_lines);
    EXPECT_TRUE(text == Repeat(line + "\uFFFD\n", lines));
    ASSERT_EQ(bad_lines.size(), lines);
    // Lines count from 1. The loop stops at the first wrong number, as one slip could shift the
    // many after it.
    for (std::size_t k = 0; k < lines; ++k) {
      if (bad_lines[k] != k + 1) {
        ADD_FAILURE() << "line " << k + 1 << " reported as " << bad_lines[k];
        break;
      }
    }
  }
}

TEST(ReadIso2022JpOnThreadsTest, GivesWhatOneReadingGives) {
  const std::string esc = "\x1B";
  const std::string jis = Encode(
      "東京都千代田区の会議室で定例会議を行います。 abc\n", "ISO-2022-JP");
  // A writer that leaves JIS X 0208 on at each line end: the line end
  // returns to ASCII all the same.
  const std::string unshifted = esc + "$B0!0\"\n" + esc + "$B0!\r\nabc\n";
  // One bad code in the last line must leave the whole input without a value, though the other
  // parts read well. Text without an escape has no value either, so a part made only of ASCII
  // cannot decide alone: another part may hold the escape.
  struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"lines", Repeat(jis, 60000)},
      {"no line end", Repeat(esc + "$B0!0\"" + esc + "(B", 200000)},
      {"the only LF at the end",
       Repeat(esc + "$B0!0\"" + esc + "(B", 200000) + "\n"},
      {"JIS X 0208 left on at line ends", Repeat(unshifted, 100000)},
      {"an escape cut by an LF near the end",
       Repeat(jis, 60000) + esc + "$\nB0!\n"},
      {"an undecodable code in the last line",
       Repeat(jis, 60000) + esc + "$B\x7F\x7F\n"},
      {"an eight-bit octet in the last line", Repeat(jis, 60000) + "\xA4\n"},
      {"no escape", Repeat("abc\n", 200000)},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> whole = ReadIso2022Jp(c.bytes);
    for (unsigned threads : {1u, 2u, 3u, 4u, 7u}) {
      SCOPED_TRACE(std::string(c.label) + ", threads " +
                   std::to_string(threads));
      const std::optional<std::string> parts =
          ReadIso2022JpOnThreads(c.bytes, false, threads);
      EXPECT_EQ(parts.has_value(), whole.has_value());
      EXPECT_TRUE(parts == whole);
    }
  }
}

TEST(CutsAfterLineEndsTest, CutsOnlyRightAfterAnLf) {
  struct {
    const char* label;
    std::string bytes;
    std::size_t parts;
    // At most parts - 1 cuts are possible. A lone LF at the end allows none, because a cut there
    // would equal the size and leave an empty last part; "ab\ncd" can be cut only at 3.
    std::size_t most_cuts;
  } cases[] = {
      {"empty", "", 4, 0},
      {"no LF", std::string(1000, '\x82'), 4, 0},
      {"the only LF at the end", std::string(1000, '\x82') + "\n", 4, 0},
      {"one LF inside", "ab\ncd", 4, 1},
      {"LFs everywhere", std::string(100, '\n'), 4, 3},
      {"one part", "a\nb\nc\n", 1, 0},
      {"mixed octets", testing::MixedLegacyOctets(1 << 16, 3), 4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<std::size_t> cuts = CutsAfterLineEnds(c.bytes, c.parts);
    EXPECT_LE(cuts.size(), c.most_cuts);
    std::size_t last = 0;
    for (std::size_t cut : cuts) {
      EXPECT_GT(cut, last);
      EXPECT_LT(cut, c.bytes.size());
      EXPECT_EQ(c.bytes[cut - 1], '\n');
      last = cut;
    }
  }
}

}  // namespace
}  // namespace tavrin
