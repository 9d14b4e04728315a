#include "mailfile/text_decode.h"

#include <iconv.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "mailfile/jis_text.h"
#include "tests/support/encode.h"

namespace tavrin {
namespace {

using namespace std::string_literals;
using testing::Decode;
using testing::Encode;

constexpr char kFffd[] = "\uFFFD";

// True when text is well-formed UTF-8, as glibc's own decoder judges it.
bool IsWellFormed(const std::string& text) {
  iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  std::size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
  iconv_close(cd);
  return rc != static_cast<std::size_t>(-1) && in_left == 0;
}

TEST(DecodeToUtf8Test, Decodes) {
  const std::string japanese = "日本語のメール、髙橋①\uFF5Eｱｲｳ";
  struct {
    const char* label;
    std::string bytes;
    std::string codeset;
    std::string expected;
  } cases[] = {
      {"UTF-8 stays", japanese, "UTF-8", japanese},
      {"lower-case codeset name", japanese, "utf8", japanese},
      {"C locale reads UTF-8", japanese, "ANSI_X3.4-1968", japanese},
      {"empty", "", "UTF-8", ""},
      {"empty under EUC-JP", "", "EUC-JP", ""},
      {"BOM dropped",
       "\xEF\xBB\xBF"
       "abc",
       "UTF-8", "abc"},
      {"only the leading BOM dropped",
       "\xEF\xBB\xBF"
       "a\xEF\xBB\xBF",
       "UTF-8", "a\xEF\xBB\xBF"},
      {"NUL bytes kept", "a\0b\0"s, "UTF-8", "a\0b\0"s},
      {"CP932 under UTF-8", Encode(japanese, "CP932"), "UTF-8", japanese},
      {"CP932 under C", Encode(japanese, "CP932"), "ANSI_X3.4-1968", japanese},
      {"CP932 with NUL", "a\0"s + Encode("あ", "CP932"), "UTF-8", "a\0あ"s},
      {"CP932 BOM and text", "\xEF\xBB\xBF" + Encode("漢字", "CP932"), "UTF-8",
       "漢字"},
      {"SHIFT_JIS locale reads CP932", Encode(japanese, "CP932"), "SHIFT_JIS",
       japanese},
      {"SJIS locale reads CP932", Encode(japanese, "CP932"), "SJIS", japanese},
      {"fullwidth tilde is U+FF5E", "\x81\x60", "SHIFT_JIS", "\uFF5E"},
      {"EUC-JP", Encode("山田一郎の件名", "EUC-JP"), "EUC-JP",
       "山田一郎の件名"},
      {"ISO-8859-1", "caf\xE9", "ISO-8859-1", "café"},
      {"unknown codeset reads like UTF-8", japanese, "NO-SUCH-SET", japanese},
      {"unknown codeset, CP932 bytes", Encode("漢字", "CP932"), "NO-SUCH-SET",
       "漢字"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeToUtf8(c.bytes, c.codeset), c.expected) << c.label;
  }
}

// The EUC-JP fixture, as a system with an EUC-JP locale would read it.
TEST(DecodeToUtf8Test, EucJpFixture) {
  std::ifstream in(
      std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/mailfile/eucjp.txt",
      std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  ASSERT_FALSE(bytes.str().empty());
  EXPECT_EQ(DecodeToUtf8(bytes.str(), "EUC-JP"),
            "TO: 山田一郎\nSUB: 件名です\n本文の一行目\n二行目");
}

// Bytes that are neither UTF-8 nor CP932 (0x80, 0xA0 and 0xFD to 0xFF are
// not CP932) decode with one U+FFFD per ill-formed sequence. Under a UTF-8
// locale each row follows lines of UTF-8 text, which CP932 cannot read, so
// that UTF-8 is the better reading and the row shows how it replaces.
TEST(DecodeToUtf8Test, ReplacesInvalidSequences) {
  const std::string utf8_lines = "あ\nい\nう\nえ\nお\nか\nき\n";
  const std::string r = kFffd;
  struct {
    const char* label;
    std::string bytes;
    std::string codeset;
    std::string expected;
  } cases[] = {
      {"stray byte",
       "a\xFF"
       "b",
       "UTF-8", "a" + r + "b"},
      {"stray 0x80", "\x80", "UTF-8", r},
      {"after a valid character", "日\xFF", "UTF-8", "日" + r},
      {"truncated sequence is one", "\xE6\x97\xFF", "UTF-8", r + r},
      {"truncated at the end",
       "\xFF"
       "ab\xE6\x97",
       "UTF-8", r + "ab" + r},
      {"overlong form", "\xC0\x80\xFF", "UTF-8", r + r + r},
      {"surrogate", "\xED\xA0\x80\xFF", "UTF-8", r + r + r + r},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80\xFF", "UTF-8", r + r + r + r + r},
      {"four-byte character kept", "\xF0\x9F\x98\x80\xFF", "UTF-8",
       "\U0001F600" + r},
      {"under C", "x\xFE", "ANSI_X3.4-1968", "x" + r},
      {"EUC-JP stray byte",
       "a\xFF"
       "b",
       "EUC-JP", "a" + r + "b"},
      {"EUC-JP incomplete at the end", Encode("山", "EUC-JP") + "\xA4",
       "EUC-JP", "山" + r},
      {"CP932 locale, lone lead byte at the end", "x\x82", "SHIFT_JIS",
       "x" + r},
      {"CP932 locale, undefined byte",
       "\xFD"
       "a",
       "SHIFT_JIS", r + "a"},
  };
  for (const auto& c : cases) {
    const std::string before =
        c.codeset == "UTF-8" || c.codeset == "ANSI_X3.4-1968" ? utf8_lines : "";
    EXPECT_EQ(DecodeToUtf8(before + c.bytes, c.codeset), before + c.expected)
        << c.label;
  }
}

// Under a UTF-8 locale one bad byte does not turn a CP932 file into
// mojibake: the reading with fewer undecodable bytes wins, only those bytes
// are replaced, and their lines are named.
TEST(DecodeToUtf8Test, FewestUndecodableBytesWin) {
  const std::string r = kFffd;
  const std::string mail =
      "TO: a@example.jp\nSUB: お知らせ\n明日の会議は十時からです。\n"
      "よろしくお願いします。\n";
  const std::string cp932 = Encode(mail, "CP932");
  const std::string cut =
      Encode("TO: a@example.jp\nSUB: お知らせ\n了解", "CP932");
  struct {
    const char* label;
    std::string bytes;
    std::string expected;
    std::vector<std::size_t> bad_lines;
  } cases[] = {
      {"CP932, last character cut in half",
       cut.substr(0, cut.size() - 1),
       "TO: a@example.jp\nSUB: お知らせ\n了" + r,
       {3}},
      {"CP932 with a 0x80", cp932 + "\x80\n", mail + r + "\n", {5}},
      {"CP932 with a 0xFD", "\xFD" + cp932, r + mail, {1}},
      {"CP932 with a 0xFE",
       Encode("TO: a\nSUB: 件名", "CP932") + "\xFE\n",
       "TO: a\nSUB: 件名" + r + "\n",
       {2}},
      {"CP932 with a 0xFF in the subject",
       Encode("TO: a\nSUB: 件名", "CP932") + "\xFF" +
           Encode("\n本文です。\n", "CP932"),
       "TO: a\nSUB: 件名" + r + "\n本文です。\n",
       {2}},
      {"CP932 with a pasted UTF-8 line",
       Encode("TO: a\nSUB: 件名\n一行目\n", "CP932") + "貼り付けた行\r\n" +
           Encode("三行目\n", "CP932"),
       "TO: a\nSUB: 件名\n一行目\n貼り付けた行\r\n三行目\n",
       {}},
      {"UTF-8 with one bad byte",
       mail + "追伸\xFF\n" + mail,
       mail + "追伸" + r + "\n" + mail,
       {5}},
      {"valid CP932", cp932, mail, {}},
      {"valid UTF-8", mail, mail, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> lines = {99};
    EXPECT_EQ(DecodeToUtf8(c.bytes, "UTF-8", &lines), c.expected) << c.label;
    EXPECT_EQ(lines, c.bad_lines) << c.label;
  }
}

std::string FixtureBytes(const std::string& name) {
  std::ifstream in(
      std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/mailfile/" + name,
      std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// One mail written by iconv from the same text in UTF-8, CP932, EUC-JP and
// ISO-2022-JP reads as that text under a UTF-8 and the C locale, whole and
// in place; ISO-2022-JP under every locale, the others under their own.
TEST(DecodeToUtf8Test, TheSameTextInEveryEncoding) {
  const std::string text = FixtureBytes("same_utf8.txt");
  ASSERT_NE(text.find("会議の件について"), std::string::npos);
  struct {
    const char* file;
    std::vector<const char*> codesets;
  } cases[] = {
      {"same_utf8.txt", {"UTF-8", "ANSI_X3.4-1968"}},
      {"same_cp932.txt", {"UTF-8", "ANSI_X3.4-1968", "SHIFT_JIS"}},
      {"same_euc_jp.txt", {"UTF-8", "ANSI_X3.4-1968", "EUC-JP"}},
      {"same_iso_2022_jp.txt",
       {"UTF-8", "ANSI_X3.4-1968", "SHIFT_JIS", "EUC-JP", "ISO-8859-1",
        "NO-SUCH-SET"}},
  };
  for (const auto& c : cases) {
    const std::string bytes = FixtureBytes(c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    for (const char* codeset : c.codesets) {
      const std::string row = std::string(c.file) + " under " + codeset;
      std::vector<std::size_t> bad_lines = {99};
      EXPECT_EQ(DecodeToUtf8(bytes, codeset, &bad_lines), text) << row;
      EXPECT_TRUE(bad_lines.empty()) << row;
      InPlaceText found;
      std::optional<std::string> decoded =
          DecodeToUtf8InPlace(bytes, codeset, found, &bad_lines);
      EXPECT_EQ(decoded.value_or(bytes), text) << row;
      EXPECT_TRUE(bad_lines.empty()) << row;
    }
  }
}

// Under a UTF-8 locale, which reading a file gets when it is not UTF-8:
// mixed files and files that two readings decode cleanly.
TEST(DecodeToUtf8Test, ChoosesAmongUtf8Cp932AndEucJp) {
  const std::string r = kFffd;
  const std::string mail =
      "TO: a@example.jp\nSUB: 会議のお知らせ\n明日の会議は十時からです。\n"
      "よろしくお願いします。\n";
  const std::string euc = Encode(mail, "EUC-JP");
  const std::string cp932 = Encode(mail, "CP932");
  const std::string euc_line = Encode("EUCの行です。\n", "EUC-JP");
  const std::string header = "TO: a\nSUB: ";
  const std::string esc = "\x1B";
  const std::string jis = Encode("TO: a\nSUB: 件名\n本文\n", "ISO-2022-JP");
  // EUC-JP text as a CP932 locale reads it, with the lines it cannot decode.
  std::vector<std::size_t> euc_as_cp932_lines;
  const std::string euc_as_cp932 =
      DecodeToUtf8(euc, "SHIFT_JIS", &euc_as_cp932_lines);
  ASSERT_FALSE(euc_as_cp932_lines.empty());
  struct {
    const char* label;
    std::string bytes;
    std::string expected;
    std::vector<std::size_t> bad_lines;
  } cases[] = {
      {"EUC-JP", euc, mail, {}},
      {"EUC-JP with a bad byte", euc + "\xFF\n", mail + r + "\n", {5}},
      {"EUC-JP with a C1 octet in the subject",
       Encode("TO: a\nSUB: 件名", "EUC-JP") + "\x85" +
           Encode("です\n本文です。\n", "EUC-JP"),
       "TO: a\nSUB: 件名" + r + "です\n本文です。\n",
       {2}},
      {"EUC-JP with a pasted UTF-8 line",
       euc + "貼り付けた行です。\r\n" + Encode("以上\n", "EUC-JP"),
       mail + "貼り付けた行です。\r\n以上\n",
       {}},
      {"short EUC-JP with kana, valid CP932 too",
       header + Encode("お知らせ", "EUC-JP") + "\n",
       header + "お知らせ\n",
       {}},
      {"half-width katakana in CP932, valid EUC-JP too",
       header + Encode("ｱｲｳｴ\nｶﾞｷﾞ\n", "CP932"),
       header + "ｱｲｳｴ\nｶﾞｷﾞ\n",
       {}},
      // Borderline: two kanji and no kana are no evidence, so the file
      // stays CP932 (its reading without a fault).
      {"short EUC-JP of kanji only, valid CP932 too",
       header + Encode("障害", "EUC-JP") + "\n",
       header + "ｾ羌ｲ\n",
       {}},
      // A line in another set becomes what the file's reading makes of it.
      {"UTF-8 with a line in EUC-JP",
       mail + euc_line + "以上\n",
       mail + "EUC" + r + "ιԤǤ" + r + r + r + "\n以上\n",
       {5}},
      {"CP932 with a line in EUC-JP",
       cp932 + euc_line,
       mail + *Decode(euc_line, "CP932"),
       {}},
      {"EUC-JP with a line in CP932", euc + Encode("以上\n", "CP932"),
       euc_as_cp932 + "以上\n", euc_as_cp932_lines},
      // ISO-2022-JP that is not quite is none: its bytes stay as they are.
      {"ISO-2022-JP with a stray escape",
       jis + esc + "[0m\n",
       jis + esc + "[0m\n",
       {}},
      {"ISO-2022-JP with an empty cell",
       jis + esc + "$B/!" + esc + "(B\n",
       jis + esc + "$B/!" + esc + "(B\n",
       {}},
      {"ISO-2022-JP with an 8-bit octet", jis + "\xFF\n", jis + r + "\n", {4}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> lines = {99};
    EXPECT_EQ(DecodeToUtf8(c.bytes, "UTF-8", &lines), c.expected) << c.label;
    EXPECT_EQ(lines, c.bad_lines) << c.label;
  }
}

// A large file is read in the order its first 64 KiB suggest; files whose
// start misleads get the reading the counts over the whole file give all
// the same (here CP932 or EUC-JP, whichever leaves fewer octets
// undecodable, the start's own reading where that is the rest's too).
TEST(DecodeToUtf8Test, AMisleadingStartChangesNothing) {
  auto repeat = [](const std::string& unit, std::size_t size) {
    std::string out;
    while (out.size() < size) out += unit;
    return out;
  };
  const std::string prose =
      "明日の定例会議は十時から第二会議室で行います。資料は当日配ります。\n";
  const std::string kana = "ｼｽﾃﾑ ｶﾞ ﾃｲｼ ｼﾏｼﾀ\n";
  struct {
    const char* label;
    std::string start;
    std::string rest;
    bool pasted_start;  // the start is UTF-8, kept as it is
  } cases[] = {
      {"EUC-JP start, CP932 rest", repeat(Encode(prose, "EUC-JP"), 70000),
       repeat(Encode(prose, "CP932"), 300000), false},
      {"CP932 start, EUC-JP rest", repeat(Encode(prose, "CP932"), 70000),
       repeat(Encode(prose, "EUC-JP"), 300000), false},
      {"half-width CP932 start, EUC-JP rest",
       repeat(Encode(kana, "CP932"), 70000),
       repeat(Encode(prose, "EUC-JP"), 300000), false},
      {"UTF-8 start, CP932 rest", repeat(prose, 70000),
       repeat(Encode(prose, "CP932"), 300000), true},
      {"UTF-8 start, EUC-JP rest", repeat(prose, 70000),
       repeat(Encode(prose, "EUC-JP"), 300000), true},
  };
  for (const auto& c : cases) {
    const std::string bytes = c.start + c.rest;
    const std::string legacy = c.pasted_start ? c.rest : bytes;
    const bool eucjp =
        ReadEucJp(legacy, nullptr).bad < ReadCp932(legacy, nullptr);
    std::vector<std::size_t> expected_lines;
    std::string expected =
        DecodeToUtf8(legacy, eucjp ? "EUC-JP" : "SHIFT_JIS", &expected_lines);
    if (c.pasted_start) {
      expected = c.start + expected;
      const auto start_lines = std::count(c.start.begin(), c.start.end(), '\n');
      for (std::size_t& line : expected_lines) line += start_lines;
    }
    std::vector<std::size_t> lines;
    EXPECT_TRUE(DecodeToUtf8(bytes, "UTF-8", &lines) == expected) << c.label;
    EXPECT_EQ(lines, expected_lines) << c.label;
    InPlaceText found;
    EXPECT_TRUE(DecodeToUtf8InPlace(bytes, "UTF-8", found) == expected)
        << c.label;
  }
}

TEST(DecodeToUtf8Test, BadLinesAreCountedInEveryLocale) {
  struct {
    const char* label;
    std::string bytes;
    std::string codeset;
    std::vector<std::size_t> bad_lines;
  } cases[] = {
      {"line ends of every kind",
       "a\r\nb\rc\nd\xFF\xFF\ne\xFF",
       "UTF-8",
       {4, 5}},
      {"C locale",
       "\xFF"
       "a\n\n\xFF",
       "ANSI_X3.4-1968",
       {1, 3}},
      {"EUC-JP", Encode("山", "EUC-JP") + "\n\xFF\n\xA4", "EUC-JP", {2, 3}},
      {"SHIFT_JIS", "ok\n\xFD", "SHIFT_JIS", {2}},
      {"BOM then a bad byte", "\xEF\xBB\xBF\xFF", "UTF-8", {1}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> lines;
    DecodeToUtf8(c.bytes, c.codeset, &lines);
    EXPECT_EQ(lines, c.bad_lines) << c.label;
  }
}

// Whatever the bytes, the result is well-formed UTF-8.
TEST(DecodeToUtf8Test, GarbageGivesWellFormedText) {
  std::string garbage;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 65536; ++i) {
    seed = seed * 1103515245u + 12345u;
    garbage.push_back(static_cast<char>(seed >> 24));
  }
  for (const char* codeset :
       {"UTF-8", "ANSI_X3.4-1968", "EUC-JP", "SHIFT_JIS", "ISO-2022-JP"}) {
    std::string text = DecodeToUtf8(garbage, codeset);
    EXPECT_FALSE(text.empty()) << codeset;
    EXPECT_TRUE(IsWellFormed(text)) << codeset;
  }
}

// Output that outgrows its first estimate: half-width kana triple in size.
TEST(DecodeToUtf8Test, LargeInputs) {
  auto repeat = [](const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
  };
  const std::string kana = "ｱｲｳｴｵ\r\n";
  const std::string kanji = "日本語の本文、髙橋①\n";
  const std::string jis = "日本語の本文、山田\n";  // JIS X 0208 only
  struct {
    const char* label;
    std::string bytes;
    const char* codeset;
    std::string expected;
  } cases[] = {
      {"3 MB of half-width kana", repeat(Encode(kana, "CP932"), 3 << 18),
       "SHIFT_JIS", repeat(kana, 3 << 18)},
      {"half-width kana under UTF-8", repeat(Encode(kana, "CP932"), 3 << 18),
       "UTF-8", repeat(kana, 3 << 18)},
      {"2 MB of CP932 kanji", repeat(Encode(kanji, "CP932"), 1 << 17), "UTF-8",
       repeat(kanji, 1 << 17)},
      {"2 MB of EUC-JP with a bad byte at the end",
       repeat(Encode(jis, "EUC-JP"), 1 << 17) + "\xFF", "EUC-JP",
       repeat(jis, 1 << 17) + kFffd},
  };
  for (const auto& c : cases) {
    std::string text = DecodeToUtf8(c.bytes, c.codeset);
    EXPECT_EQ(text.size(), c.expected.size()) << c.label;
    EXPECT_TRUE(text == c.expected) << c.label;
  }
}

// A large text is checked in pieces cut between sequences: a fault at any
// place, the places around a cut included, is still found, and a sequence
// that a cut falls beside is still whole.
TEST(DecodeToUtf8Test, FaultsAnywhereInLargeText) {
  const std::string unit = "日本語 abc 😀 é\n";  // 1, 2, 3 and 4-byte sequences
  std::string valid;
  while (valid.size() < 20000) valid += unit;
  std::vector<std::size_t> bad_lines;
  EXPECT_TRUE(DecodeToUtf8(valid, "UTF-8", &bad_lines) == valid);
  EXPECT_TRUE(bad_lines.empty());
  // Every byte of the windows around the quarters, and some between.
  std::vector<std::size_t> places;
  for (std::size_t quarter = 1; quarter < 4; ++quarter) {
    const std::size_t middle = valid.size() / 4 * quarter;
    for (std::size_t at = middle - 8; at < middle + 8; ++at)
      places.push_back(at);
  }
  for (std::size_t at = 0; at < valid.size(); at += 997) places.push_back(at);
  places.push_back(valid.size() - 1);
  for (std::size_t at : places) {
    for (const char* fault : {"\xFF", "\x80", "\xE6"}) {
      std::string bytes = valid;
      // A trail byte in place of another one, or a lead byte in place of a
      // lead of the same length, can leave the text valid.
      const bool trail = (valid[at] & 0xC0) == 0x80;
      const bool lead3 = (valid[at] & 0xF0) == 0xE0;
      if ((trail && fault[0] == '\x80') || (lead3 && fault[0] == '\xE6')) {
        continue;
      }
      bytes[at] = fault[0];
      bad_lines.clear();
      std::string text = DecodeToUtf8(bytes, "UTF-8", &bad_lines);
      EXPECT_NE(text, bytes)
          << "byte " << at << " set to " << int(fault[0] & 0xFF);
      EXPECT_FALSE(bad_lines.empty()) << "byte " << at;
    }
  }
}

// Whether this processor checks UTF-8 with vectors, which count the shape
// of the lines on the way.
#if defined(__x86_64__)
const bool kVectorCheck = __builtin_cpu_supports("ssse3");
#else
const bool kVectorCheck = false;
#endif

std::string Hex(const std::string& bytes) {
  std::string out;
  char octet[4];
  for (unsigned char c : bytes) {
    std::snprintf(octet, sizeof octet, "%02X ", c);
    out += octet;
  }
  return out;
}

// Text that is UTF-8 already is left where it is (after a byte order mark);
// anything else is decoded. The judgement of what is well-formed agrees
// with glibc's decoder on random mixes of the octets where UTF-8's rules
// change and of whole sequences, at every place in the blocks the check
// works in, up to the end of the text (a sequence cut off there).
TEST(DecodeToUtf8Test, InPlaceAgreesWithTheDecoderOnWhatIsUtf8) {
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                                 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1,
                                 0xF3, 0xF4, 0xF5, 0xFF};
  const std::string whole[] = {"a",
                               "é",
                               "日",
                               "😀",
                               "\uFFFF",
                               "\U0010FFFF",
                               "\uD7FF",
                               "\uE000",
                               std::string(15, 'x'),
                               "\r",
                               "\n",
                               "\r\n",
                               std::string(1, '\0')};
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  int valid = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string bytes;
    const std::size_t length = 1 + next() % 200;
    while (bytes.size() < length) {
      const std::uint32_t pick = next() % 8;
      if (pick == 0) {
        bytes += static_cast<char>(edges[next() % sizeof edges]);
      } else if (pick == 1) {
        // A lead and the trails its length asks for, each at the edge of
        // a range: overlong forms, surrogates and values past U+10FFFF.
        const unsigned char leads[] = {0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                       0xEF, 0xF0, 0xF1, 0xF4, 0xF5};
        const unsigned char trails[] = {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF};
        const unsigned char lead = leads[next() % sizeof leads];
        bytes += static_cast<char>(lead);
        const int count = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
        for (int i = 0; i < count; ++i) {
          bytes += static_cast<char>(trails[next() % sizeof trails]);
        }
      } else {
        bytes += whole[next() % std::size(whole)];
      }
    }
    // The shape is asked for from the start or from after a line end.
    InPlaceText found;
    found.bom = 7;
    const std::size_t end = bytes.find_first_of("\r\n", next() % length);
    found.shape_from = end == std::string::npos ? 0 : end + 1;
    const bool in_place =
        !DecodeToUtf8InPlace(bytes, "UTF-8", found).has_value();
    ASSERT_EQ(in_place, IsWellFormed(bytes)) << Hex(bytes);
    if (in_place) {
      ++valid;
      EXPECT_EQ(found.bom, 0u);
      EXPECT_EQ(found.shape.has_value(), kVectorCheck);
      if (found.shape) {
        EXPECT_TRUE(
            *found.shape ==
            LineText::ShapeOf(std::string_view(bytes).substr(found.shape_from)))
            << Hex(bytes) << "from " << found.shape_from;
      }
    } else {
      EXPECT_FALSE(found.shape);
    }
  }
  EXPECT_GT(valid, 1000);  // the mix holds enough valid text to matter
  InPlaceText found;
  found.shape_from = 3;
  EXPECT_FALSE(DecodeToUtf8InPlace("\xEF\xBB\xBF本文\n", "UTF-8", found));
  EXPECT_EQ(found.bom, 3u);
  if (found.shape) {
    EXPECT_EQ(found.shape->lines, 1u);
    EXPECT_EQ(found.shape->octets, 6u);
  }
  // A locale of another character set always decodes.
  EXPECT_EQ(DecodeToUtf8InPlace("abc", "EUC-JP", found), "abc");
}

// Large valid UTF-8 is handed back in the same buffer, not copied.
TEST(DecodeToUtf8Test, ValidUtf8IsMovedThrough) {
  struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"plain", std::string(100000, 'a') + "日本"},
      {"with BOM", "\xEF\xBB\xBF" + std::string(100000, 'b')},
  };
  for (auto& c : cases) {
    const char* buffer = c.bytes.data();
    std::string text = DecodeToUtf8(std::move(c.bytes), "UTF-8");
    EXPECT_EQ(text.data(), buffer) << c.label;
  }
}

}  // namespace
}  // namespace tavrin
