/*
 * Checks the readers for ISO-2022-JP, EUC-JP and CP932 octets against hand-written tables and
 * against glibc's iconv. The ISO-2022-JP reader gives either a text or no value, while the other
 * two go on past what they cannot read, put U+FFFD in its place and report a count and offsets.
 * Those two append to the caller's string, and with a null string they only count. The glibc
 * comparisons walk the code space pair by pair.
 */
#include "mailfile/jis_text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/encode.h"

namespace tavrin {
namespace {

using namespace std::string_literals;
using testing::Decode;
using testing::Encode;

constexpr char kFffd[] = "\uFFFD";

// The casts keep the low eight bits. The braces build a string of exactly two characters, so a
// zero octet stays in it: Code(0x81, 0) has size 2.
std::string Code(int first, int second) {
  return {static_cast<char>(first), static_cast<char>(second)};
}

TEST(ReadIso2022JpTest, ReadsWhatJisWritersWrite) {
  const std::string esc = "\x1B";
  struct {
    const char* label;
    // The pair 0! is 0x30 0x21, which is row 16, cell 1 once 0x20 is taken from each. The cases
    // with NUL need the s suffix, or the literal would end there, and \0 stands apart from the 0!
    // after it because an octal escape would take in the next 0.
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"iconv's ISO-2022-JP",
       Encode("件名: 会議の件について\nabc\n", "ISO-2022-JP"),
       "件名: 会議の件について\nabc\n"},
      {"JIS C 6226 designation", esc + "$@0!" + esc + "(B\n", "亜\n"},
      {"JIS X 0201 Roman", esc + "(J\\~a" + esc + "(B\\~\n", "¥‾a\\~\n"},
      {"half-width katakana, as ISO-2022-JP-3 writes them",
       Encode("ｱｲｳ ﾃｽﾄ\n", "ISO-2022-JP-3"), "ｱｲｳ ﾃｽﾄ\n"},
      {"kana by escape", esc + "(I1]" + esc + "(B\n", "ｱﾝ\n"},
      {"a line end returns to ASCII", esc + "$B0!\nabc\r\nd", "亜\nabc\r\nd"},
      {"spaces and controls inside a double-byte run",
       esc + "$B0! 0!\t0!" + esc + "(B", "亜 亜\t亜"},
      {"CR LF line ends, escape at a line start",
       esc + "$B0!" + esc + "(B\r\n" + esc + "$B0\"" + esc + "(B\r\n",
       "亜\r\n唖\r\n"},
      {"the NEC special characters of row 13", esc + "$B-!-j" + esc + "(B",
       "①㈱"},
      {"an escape that only names ASCII", "abc" + esc + "(B\n", "abc\n"},
      {"NUL passes", esc + "$B0!" + esc + "(B\0x"s, "亜\0x"s},
      {"NUL inside a double-byte run", esc + "$B0!\0"s + "0!" + esc + "(B",
       "亜\0亜"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadIso2022Jp(c.bytes), c.expected) << c.label;
  }
}

// What is not ISO-2022-JP is left to the other readings whole.
TEST(ReadIso2022JpTest, LeavesEverythingElse) {
  const std::string esc = "\x1B";
  // A run that begins well is not enough: one octet or escape out of place voids the whole
  // reading. That holds for an incomplete end too, such as the single 0x30 or an escape cut short.
  const std::string errors[] = {
      "",
      "plain ASCII\n",
      "会議の件について\n",
      Encode("会議", "CP932"),
      "\x1B[31mred\x1B[0m\n",
      esc + "$B0!" + esc + "[0m",
      esc + "$B0!" + esc + "(B" + Encode("件", "EUC-JP"),
      "\xA4\xA2" + esc + "$B0!" + esc + "(B",
      esc + "$B0",
      esc + "$B0!0" + esc + "(B",
      esc + "$B/!" + esc + "(B",   // row 15 holds no character
      esc + "$(D0!" + esc + "(B",  // JIS X 0212 is not ISO-2022-JP
      esc + "$A0!" + esc + "(B",   // GB 2312
      esc + "(Ia" + esc + "(B",    // beyond the half-width katakana
      esc,
      esc + "(",
      "x" + esc + "$",
  };
  for (const std::string& bytes : errors) {
    EXPECT_FALSE(ReadIso2022Jp(bytes).has_value()) << bytes;
  }
}

// Every code of JIS X 0208 reads as glibc's ISO-2022-JP decoder reads it,
// and the codes glibc has no character for read only in row 13 and rows
// 89 to 92, as CP932 has them.
TEST(ReadIso2022JpTest, AgreesWithGlibcOnEveryCode) {
  int glibc_codes = 0;
  int cp932_codes = 0;
  for (int row = 0x21; row <= 0x7E; ++row) {
    for (int cell = 0x21; cell <= 0x7E; ++cell) {
      const std::string bytes = "\x1B$B" + Code(row, cell) + "\x1B(B";
      const std::optional<std::string> ours = ReadIso2022Jp(bytes);
      const std::optional<std::string> glibc = Decode(bytes, "ISO-2022-JP");
      const std::string at =
          "row " + std::to_string(row) + " cell " + std::to_string(cell);
      if (glibc) {
        ++glibc_codes;
        EXPECT_EQ(ours, glibc) << at;
        continue;
      }
      // The loop counts in octets, 0x20 above the row number: 0x2D is row 13, and 0x79 to 0x7C are
      // rows 89 to 92.
      const bool windows_rows = row == 0x2D || (row >= 0x79 && row <= 0x7C);
      if (!windows_rows) {
        EXPECT_FALSE(ours.has_value()) << at;
        continue;
      }
      // Row 13 and the IBM kanji in their Shift_JIS form.
      const int s1 = (row + 1) / 2 + (row <= 0x5E ? 0x70 : 0xB0);
      // Two rows share one lead octet: the odd one takes the lower trail octets, the even one
      // those from 0x9F. Row 0x2D, cell 0x21 gives 0x2E / 2 + 0x70 = 0x87 and 0x21 + 0x1F = 0x40,
      // so 0x8740. From cell 0x60 on, an odd row adds one more, since 0x7F is not a trail octet.
      const int s2 =
          row % 2 ? cell + (cell >= 0x60 ? 0x20 : 0x1F) : cell + 0x7E;
      EXPECT_EQ(ours, Decode(Code(s1, s2), "CP932")) << at;
      if (ours) ++cp932_codes;
    }
  }
  // The counts show that the comparisons had characters to work on. Without the second one, a
  // CP932 decoder and a reader that both refused rows 13 and 89 to 92 would agree on empty results
  // and pass.
  EXPECT_EQ(glibc_codes, 6879);  // JIS X 0208:1990
  EXPECT_GT(cp932_codes, 400);
}

// The EUC-JP reading agrees with glibc's wherever glibc reads a character,
// counts each octet it cannot read, and names where it stands.
TEST(ReadEucJpTest, CountsWhatItCannotRead) {
  const std::string r = kFffd;
  struct {
    const char* label;
    std::string bytes;
    std::string text;
    // Order of the numbers: bad octets, characters, kana. ASCII is not counted as a character, and
    // half-width katakana count as characters but not as kana: 会議のお知らせ gives 7 characters, of
    // which の, お, ら and せ make 4 kana.
    EucJpReading reading;
    // A code that cannot be read is counted by octets, not as one unit: AF A1 gives offsets 0 and
    // 1. A lead before ASCII loses only itself, so the x after A4 stays in the text.
    std::vector<std::size_t> offsets;
  } cases[] = {
      {"empty", "", "", {0, 0, 0}, {}},
      {"ASCII", "abc\n", "abc\n", {0, 0, 0}, {}},
      {"kanji and kana",
       Encode("会議のお知らせ", "EUC-JP"),
       "会議のお知らせ",
       {0, 7, 4},
       {}},
      {"katakana and symbols",
       Encode("システム（第３版）", "EUC-JP"),
       "システム（第３版）",
       {0, 9, 4},
       {}},
      {"half-width katakana", "\x8E\xB1\x8E\xB2", "ｱｲ", {0, 2, 0}, {}},
      {"JIS X 0212", "\x8F\xB0\xA1", "丂", {0, 1, 0}, {}},
      {"NEC row 13", "\xAD\xA1\xAD\xEA", "①㈱", {0, 2, 0}, {}},
      {"a C1 octet", "a\x85z", "a" + r + "z", {1, 0, 0}, {1}},
      {"CP932 kana", Encode("あ", "CP932"), r + r, {2, 0, 0}, {0, 1}},
      {"0xA0 and 0xFF", "\xA0\xFF", r + r, {2, 0, 0}, {0, 1}},
      {"a lead at the end", "x\xA4", "x" + r, {1, 0, 0}, {1}},
      {"a lead before ASCII", "\xA4x", r + "x", {1, 0, 0}, {0}},
      {"an empty cell is two octets", "\xAF\xA1z", r + "z", {2, 0, 0}, {0, 1}},
      {"8E before no kana", "\x8E\xE0", r + r, {2, 0, 0}, {0, 1}},
      {"8F cut short", "\x8F\xB0", r + r, {2, 0, 0}, {0, 1}},
  };
  for (const auto& c : cases) {
    std::string text = "(before)";
    std::vector<std::size_t> offsets;
    const EucJpReading reading = ReadEucJp(c.bytes, &text, &offsets);
    EXPECT_EQ(text, "(before)" + c.text) << c.label;
    EXPECT_EQ(reading.bad, c.reading.bad) << c.label;
    EXPECT_EQ(reading.characters, c.reading.characters) << c.label;
    EXPECT_EQ(reading.kana, c.reading.kana) << c.label;
    EXPECT_EQ(offsets, c.offsets) << c.label;
    const EucJpReading counted = ReadEucJp(c.bytes, nullptr);
    EXPECT_EQ(counted.bad, reading.bad) << c.label;
    EXPECT_EQ(counted.kana, reading.kana) << c.label;
  }
}

TEST(ReadEucJpTest, AgreesWithGlibcOnEveryCode) {
  for (int first = 0xA1; first <= 0xFE; ++first) {
    for (int second = 0xA1; second <= 0xFE; ++second) {
      for (const std::string& bytes :
           {Code(first, second), "\x8F" + Code(first, second)}) {
        const std::optional<std::string> glibc = Decode(bytes, "EUC-JP");
        // The comparison runs one way: codes that glibc refuses are skipped, so characters that
        // only this reader knows do not fail here.
        if (!glibc) continue;
        std::string ours;
        EXPECT_EQ(ReadEucJp(bytes, &ours).bad, 0u) << first << " " << second;
        EXPECT_EQ(ours, *glibc) << first << " " << second;
      }
    }
  }
  for (int kana = 0xA1; kana <= 0xDF; ++kana) {
    const std::string bytes = Code(0x8E, kana);
    std::string ours;
    ReadEucJp(bytes, &ours);
    EXPECT_EQ(ours, Decode(bytes, "EUC-JP")) << kana;
  }
}

// glibc's CP932 decoder run over bytes with each octet it refuses skipped,
// counted at its offset and written as one U+FFFD: how the program read
// CP932 through iconv.
std::string GlibcCp932(const std::string& bytes,
                       std::vector<std::size_t>& offsets) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  // Four octets per input octet are more than UTF-8 needs here, even with three written for a
  // refused one. The loop takes any failure of iconv for a refused octet, so a full buffer would
  // be miscounted.
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  // iconv moves the pointers and counts up to the octet it stopped at, so the next round picks up
  // there. A lead octet cut off at the end of the input also stops it and is skipped the same way.
  while (iconv(cd, &in, &in_left, &dst, &out_left) ==
         static_cast<std::size_t>(-1)) {
    offsets.push_back(in - bytes.data());
    std::memcpy(dst, kFffd, 3);
    dst += 3;
    out_left -= 3;
    ++in;
    --in_left;
  }
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

// The table reads every octet, every pair and random runs of octets as
// glibc does, with the same undecodable octets.
TEST(ReadCp932Test, AgreesWithGlibc) {
  std::vector<std::string> inputs;
  for (int first = 0; first < 256; ++first) {
    inputs.push_back(std::string(1, static_cast<char>(first)));
    // Pairs are built only for first octets from 0x80 up. The x after them shows where reading
    // resumes: after a refused lead, the second octet must be read anew.
    for (int second = 0; first >= 0x80 && second < 256; ++second) {
      inputs.push_back(Code(first, second) + "x");
    }
  }
  // A fixed seed gives the same inputs on every run. The shift drops the low bits, which repeat
  // after a short cycle in a generator of this kind.
  std::uint32_t seed = 4321;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  const unsigned char edges[] = {0x00, 0x0A, 0x0D, 0x3F, 0x40, 0x7E, 0x7F,
                                 0x80, 0x81, 0x9F, 0xA0, 0xA1, 0xDF, 0xE0,
                                 0xEF, 0xF0, 0xF9, 0xFA, 0xFC, 0xFD, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    const std::size_t length = 1 + next() % 40;
    while (bytes.size() < length) {
      bytes += next() % 3 == 0 ? static_cast<char>(edges[next() % sizeof edges])
                               : static_cast<char>(next() & 0xFF);
    }
    inputs.push_back(bytes);
  }
  inputs.push_back(Encode("日本語のメール、髙橋①～ｱｲｳ\r\n", "CP932"));
  for (const std::string& bytes : inputs) {
    std::vector<std::size_t> glibc_offsets;
    const std::string glibc = GlibcCp932(bytes, glibc_offsets);
    std::string ours = "(before)";
    std::vector<std::size_t> offsets;
    const std::size_t bad = ReadCp932(bytes, &ours, &offsets);
    ASSERT_EQ(ours, "(before)" + glibc) << ::testing::PrintToString(bytes);
    ASSERT_EQ(offsets, glibc_offsets) << ::testing::PrintToString(bytes);
    ASSERT_EQ(bad, glibc_offsets.size());
    ASSERT_EQ(ReadCp932(bytes, nullptr), bad);
  }
}

// A reading that only counts stops once it is past the count asked for;
// one that writes is never cut short.
TEST(ReadCp932Test, CountingStopsWhereAsked) {
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes += "a\xFF";
  EXPECT_EQ(ReadCp932(bytes, nullptr), 200000u);
  // The exact stopping point is left open: a caller may rely only on a count above the limit. When
  // the limit equals the true count, as in the last check, the reading is not past it and has to
  // run to the end.
  EXPECT_GT(ReadCp932(bytes, nullptr, nullptr, 10), 10u);
  EXPECT_LT(ReadCp932(bytes, nullptr, nullptr, 10), 200000u);
  EXPECT_GT(ReadEucJp(bytes, nullptr, nullptr, 10).bad, 10u);
  EXPECT_LT(ReadEucJp(bytes, nullptr, nullptr, 10).bad, 200000u);
  EXPECT_EQ(ReadEucJp(bytes, nullptr, nullptr, 200000).bad, 200000u);
}

}  // namespace
}  // namespace tavrin
