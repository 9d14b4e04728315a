// Encoded words, control-character cleaning and header folding.
#include "submit/compose/rfc2047.h"

#include <glib.h>
#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin {
namespace {

// GMime decodes the words as a mail reader would.
const bool kGMimeReady = (g_mime_init(), true);

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The octets a B word carries, and its charset name.
struct WordParts {
  std::string charset;
  std::string octets;
};

// Takes apart "=?charset?B?payload?=". The shortest word let through has 8 characters: a
// one-letter charset and an empty payload. For the 16-character "=?UTF-8?B?5Lu2?=", q1 is 7, so
// the charset is the 5 characters from 2 and the payload the 16 - 7 - 5 = 4 characters from 10.
std::optional<WordParts> SplitWord(const std::string& word) {
  if (word.size() < 8 || word.compare(0, 2, "=?") != 0 ||
      word.compare(word.size() - 2, 2, "?=") != 0) {
    return std::nullopt;
  }
  std::size_t q1 = word.find('?', 2);
  // An upper-case B is required, so a Q word or a lower-case b also comes back as nullopt and
  // fails the caller's check.
  if (q1 == std::string::npos || word.compare(q1, 3, "?B?") != 0) {
    return std::nullopt;
  }
  std::string payload = word.substr(q1 + 3, word.size() - q1 - 5);
  gsize length = 0;
  // GLib allocates the buffer. The octets are copied out by length, since they need not end in
  // NUL, before g_free releases it.
  guchar* data = g_base64_decode(payload.c_str(), &length);
  WordParts parts{word.substr(2, q1 - 2),
                  std::string(reinterpret_cast<char*>(data), length)};
  g_free(data);
  return parts;
}

// Converts one word's octets alone to UTF-8; nullopt when they do not hold
// whole characters.
std::optional<std::string> WordToUtf8(const WordParts& parts) {
  // UTF-8 needs no conversion, just a check that no character is cut at either end of the word.
  if (parts.charset == "UTF-8") {
    if (!g_utf8_validate(parts.octets.data(), parts.octets.size(), nullptr)) {
      return std::nullopt;
    }
    return parts.octets;
  }
  iconv_t cd = iconv_open("UTF-8", parts.charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Four bytes for each octet is more than ISO-2022-JP can need: two octets make a kanji of three
  // UTF-8 bytes, and the single-octet overline also makes three. A failure from iconv therefore
  // points to the input, not to a full buffer.
  std::string out(parts.octets.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(parts.octets.data());
  std::size_t in_left = parts.octets.size();
  char* op = out.data();
  std::size_t out_left = out.size();
  std::size_t r = iconv(cd, &in, &in_left, &op, &out_left);
  iconv_close(cd);
  // A character cut off at the end makes iconv return -1, and in_left confirms that every octet
  // was consumed.
  if (r == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

// Checks every word as a reader would see it alone, and returns the text
// they make together.
std::string CheckWords(const std::vector<std::string>& words,
                       WordCharset charset, std::size_t first_max,
                       const std::string& label) {
  // Each word gets a converter of its own, so a word that relies on the shift state left by the
  // one before, or holds half a character, fails here even if the joined octets would decode.
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    SCOPED_TRACE(label + " word " + std::to_string(i) + ": " + word);
    // The first word shares its line with whatever precedes it and so has its own limit; later
    // words start fresh lines.
    EXPECT_LE(word.size(), i == 0 ? first_max : kMaxEncodedWord);
    std::optional<WordParts> parts = SplitWord(word);
    if (!parts) {
      ADD_FAILURE() << "not a B word";
      continue;
    }
    EXPECT_EQ(parts->charset, WordCharsetName(charset));
    if (charset == WordCharset::kIso2022Jp) {
      // The last escape sequence decides the state at the end of the word, so it must be the
      // switch to ASCII. A word with no escape was ASCII throughout.
      std::size_t esc = parts->octets.rfind('\x1b');
      if (esc != std::string::npos) {
        EXPECT_EQ(parts->octets.substr(esc, 3), "\x1b(B") << "ends in ASCII";
      }
      for (unsigned char c : parts->octets) EXPECT_LT(c, 0x80);
    }
    std::optional<std::string> decoded = WordToUtf8(*parts);
    EXPECT_TRUE(decoded.has_value()) << "whole characters";
    if (decoded) text += *decoded;
  }
  return text;
}

TEST(EncodeWordsTest, WordsAreShortWholeAndDecodeBack) {
  const std::string kLongJapanese =
      Repeat("日本語の件名がとても長い場合の試験です。", 6);  // 120 chars
  // min_words guards against counting too few splits. For "long utf8", 75 characters less 12 of
  // framing leave 60 of base64 in whole groups of four, which is 45 octets or 15 kanji; 120
  // characters thus take 8 words.
  struct {
    std::string label;
    std::string text;
    WordCharset charset;
    std::size_t first_max;
    std::size_t min_words;
  } cases[] = {
      {"short utf8", "件名", WordCharset::kUtf8, 75, 1},
      {"short jis", "件名", WordCharset::kIso2022Jp, 75, 1},
      {"long utf8", kLongJapanese, WordCharset::kUtf8, 75, 8},
      {"long jis", kLongJapanese, WordCharset::kIso2022Jp, 75, 6},
      {"long jis short first", kLongJapanese, WordCharset::kIso2022Jp, 40, 7},
      {"mixed jis", Repeat("Meeting 会議 at 10時 ", 8), WordCharset::kIso2022Jp,
       75, 3},
      {"mixed utf8", Repeat("Meeting 会議 at 10時 ", 8), WordCharset::kUtf8, 69,
       3},
      {"four-byte utf8", Repeat("😀", 40), WordCharset::kUtf8, 75, 4},
      {"yen and overline jis", Repeat("¥1000‾", 20), WordCharset::kIso2022Jp,
       75, 2},
      {"ascii utf8", Repeat("plain ", 30), WordCharset::kUtf8, 75, 4},
      {"narrow first widens", "漢字", WordCharset::kIso2022Jp, 5, 1},
      {"narrow first widens mixed", "a漢字b", WordCharset::kIso2022Jp, 34, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<std::vector<std::string>> words =
        EncodeWords(c.text, c.charset, c.first_max);
    ASSERT_TRUE(words.has_value()) << c.label;
    EXPECT_GE(words->size(), c.min_words) << c.label;
    // A first word too narrow to end unpadded becomes a full one.
    std::size_t first_max =
        c.label.starts_with("narrow") ? kMaxEncodedWord : c.first_max;
    EXPECT_EQ(CheckWords(*words, c.charset, first_max, c.label), c.text)
        << c.label;
    // Decoded together, the way a header reader meets them.
    std::string joined;
    // White space between adjacent encoded words is dropped on decoding, so the folds put in here
    // must not show up in the result.
    for (const std::string& word : *words) {
      joined += (joined.empty() ? "" : "\r\n ") + word;
    }
    char* decoded = g_mime_utils_header_decode_text(nullptr, joined.c_str());
    EXPECT_EQ(std::string(decoded), c.text) << c.label;
    g_free(decoded);
  }
  std::optional<std::vector<std::string>> none =
      EncodeWords("", WordCharset::kIso2022Jp);
  // Empty text gives an engaged optional holding no words, which differs from the nullopt that
  // means the charset cannot hold the text.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(EncodeWordsTest, Iso2022JpRefusesWhatItCannotHold) {
  // The tilde here is the full-width U+FF5E; the wave dash accepted in the AppendIso2022Jp test is
  // U+301C. The two look alike, so take care not to normalise them when editing.
  const std::string errors[] = {
      "絵文字😀", "丸数字①", "髙橋", "波ダッシュ～", "半角ｱｲｳ", "Straße",
  };
  for (const std::string& text : errors) {
    EXPECT_FALSE(EncodeWords(text, WordCharset::kIso2022Jp).has_value())
        << text;
    std::optional<std::vector<std::string>> utf8 =
        EncodeWords(text, WordCharset::kUtf8);
    ASSERT_TRUE(utf8.has_value()) << text;
    EXPECT_EQ(CheckWords(*utf8, WordCharset::kUtf8, 75, text), text) << text;
  }
}

// glibc's own encoder and decoder, for comparison.
std::optional<std::string> GlibcIso2022Jp(const std::string& utf8) {
  iconv_t cd = iconv_open("ISO-2022-JP", "UTF-8");
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* op = out.data();
  std::size_t out_left = out.size();
  // The first call must return 0, which also rules out characters converted irreversibly. The
  // second, with null input, writes the escape back to ASCII that iconv otherwise leaves pending.
  bool ok = iconv(cd, &in, &in_left, &op, &out_left) == 0 &&
            iconv(cd, nullptr, nullptr, &op, &out_left) == 0;
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

std::optional<std::string> GlibcToUtf8(const std::string& jis) {
  return WordToUtf8(WordParts{"ISO-2022-JP", jis});
}

TEST(AppendIso2022JpTest, AgreesWithGlibcAndRefusesTheRest) {
  // An empty expected value skips the octet comparison and leaves the round trip through glibc as
  // the test. In the yen rows, ESC ( J selects a set where octet 0x5C is the yen sign and 0x7E the
  // overline. ASCII must therefore return before a real backslash, while the letters and digits
  // shared by both sets need no switch.
  struct {
    std::string utf8;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"plain ascii ~\\", "plain ascii ~\\"},
      {"日本", "\x1b$BF|K\\\x1b(B"},
      {"a日b", "a\x1b$BF|\x1b(Bb"},
      {"¥100‾", "\x1b(J\\100~\x1b(B"},
      {"¥ and \\", "\x1b(J\\ and \x1b(B\\"},
      {"全角ＡＢＣ、。「」ー〜￥", ""},
      {"ひらがなカタカナ漢字αβγАБВ─│┌", ""},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that the function appends and leaves earlier content
    // alone.
    std::string out = "prefix";
    ASSERT_TRUE(AppendIso2022Jp(c.utf8, out)) << c.utf8;
    EXPECT_EQ(out.substr(0, 6), "prefix") << c.utf8;
    if (!c.expected.empty()) {
      EXPECT_EQ(out.substr(6), c.expected) << c.utf8;
    }
    // glibc can encode the text too, and its decoder gives it back.
    EXPECT_TRUE(GlibcIso2022Jp(c.utf8).has_value()) << c.utf8;
    EXPECT_EQ(GlibcToUtf8(out.substr(6)), c.utf8) << c.utf8;
  }
  // Three kinds are refused: raw ESC, SO and SI, which would change how the following octets are
  // read; ill-formed UTF-8, such as a cut sequence, a surrogate or an overlong form; and
  // characters outside the charset, down to the C1 control U+0085.
  const std::string errors[] = {
      "esc\x1b$B",        "shift\x0eout",
      "shift\x0fin",      "bad\xff",
      "cut\xe6\x97",      "surrogate\xed\xa0\x80",
      "overlong\xc0\xaf", "絵文字😀",
      "丸数字①",          "髙橋",
      "波ダッシュ～",     "半角ｱｲｳ",
      "Straße",           "\xc2\x85",
  };
  for (const std::string& text : errors) {
    std::string out;
    EXPECT_FALSE(AppendIso2022Jp(text, out)) << text;
  }
}

TEST(ReplaceControlsTest, EveryControlBecomesOneSpace) {
  // Replacement goes by character, not by byte: CR LF gives two spaces, but U+0085, two bytes in
  // UTF-8, gives one. U+00A0 has the same lead byte and lies just past the C1 range, so it stays.
  // With the line break gone, the "Bcc:" text cannot start a header of its own.
  struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"plain", "plain"},
      {"a\r\nBcc: x@example.com", "a  Bcc: x@example.com"},
      {std::string("nul\0here", 8), "nul here"},
      {"esc\x1b$B", "esc $B"},
      {"tab\tdel\x7f", "tab del "},
      {"c1\xc2\x85next\xc2\x9f", "c1 next "},
      {"件名\n二行目", "件名 二行目"},
      {"no-break\xc2\xa0space", "no-break\xc2\xa0space"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceControls(c.input), c.expected) << c.input;
  }
}

// Splits at CR LF and drops it. Text after the last CR LF is not returned but fails the check
// below; a lone CR or LF stays inside its line.
std::vector<std::string> Lines(const std::string& field) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = field.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    lines.push_back(field.substr(start, end - start));
  }
  EXPECT_EQ(start, field.size()) << "field ends in CR LF";
  return lines;
}

// Removes just the CR LF and keeps the space that opens a continuation line, so "a\r\n b\r\n"
// becomes "a b".
std::string Unfold(const std::string& field) {
  std::string out;
  for (const std::string& line : Lines(field)) out += line;
  return out;
}

TEST(HeaderFolderTest, TextStaysReadableOnlyWhenSafe) {
  const std::string kWords = Repeat("word ", 40) + "end";
  const std::string kLongWord = std::string(1200, 'x');
  struct {
    std::string label;
    std::string text;
    bool readable;
  } cases[] = {
      {"short", "Hello world", true},
      {"many words", kWords, true},
      {"two spaces", "a  b", true},
      {"leading space", " lead", false},
      {"trailing space", "trail ", false},
      {"empty", "", true},
      {"looks encoded", "see =?UTF-8?B?eA==?= here", false},
      {"word too long for a line", "x " + kLongWord, false},
      {"japanese", "こんにちは world", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HeaderFolder folder("Subject");
    ASSERT_TRUE(folder.AddText(c.text, WordCharset::kUtf8));
    std::string field = folder.Field();
    for (const std::string& line : Lines(field)) {
      EXPECT_LE(line.size(), kPreferredLine) << line;
    }
    // The "looks encoded" row contains "=?" in its own text and passes this check either way. The
    // decoding below is what shows it was encoded, since a reader would have changed it if left
    // raw.
    EXPECT_EQ(field.find("=?") == std::string::npos, c.readable) << field;
    if (c.readable) {
      EXPECT_EQ(Unfold(field), "Subject: " + c.text);
    } else {
      // The 9 skips "Subject: ". The unfolded string is a temporary that lives until the end of
      // this statement, so the pointer into it must not be kept.
      char* decoded =
          g_mime_utils_header_decode_text(nullptr, Unfold(field).c_str() + 9);
      EXPECT_EQ(std::string(decoded), c.text);
      g_free(decoded);
    }
  }
}

TEST(HeaderFolderTest, PhraseForms) {
  // Plain words stay bare, with single spaces between them. Specials or a double space bring
  // quotes, inside which a quote or backslash gains a backslash: a"b\c becomes "a\"b\\c".
  struct {
    std::string name;
    std::string expected;  // the field, or "" when it must be encoded
  } cases[] = {
      {"Taro", "To: Taro\r\n"},
      {"Taro Yamada", "To: Taro Yamada\r\n"},
      {"Yamada, Taro", "To: \"Yamada, Taro\"\r\n"},
      {"a\"b\\c", "To: \"a\\\"b\\\\c\"\r\n"},
      {"two  spaces", "To: \"two  spaces\"\r\n"},
      {"J. Doe (work)", "To: \"J. Doe (work)\"\r\n"},
      {"山田 太郎", ""},
      {"=?UTF-8?B?eA==?=", ""},
  };
  for (const auto& c : cases) {
    HeaderFolder folder("To");
    ASSERT_TRUE(folder.AddPhrase(c.name, WordCharset::kUtf8)) << c.name;
    if (!c.expected.empty()) {
      EXPECT_EQ(folder.Field(), c.expected) << c.name;
      continue;
    }
    std::string value = Unfold(folder.Field()).substr(4);
    EXPECT_EQ(value.compare(0, 2, "=?"), 0) << c.name;
    char* decoded = g_mime_utils_header_decode_phrase(nullptr, value.c_str());
    EXPECT_EQ(std::string(decoded), c.name);
    g_free(decoded);
  }
  HeaderFolder refused("To");
  EXPECT_FALSE(refused.AddPhrase("髙橋", WordCharset::kIso2022Jp));
  // A refused phrase leaves the folder as it was built, without even the space that would precede
  // a value.
  EXPECT_EQ(refused.Field(), "To:\r\n");
}

TEST(HeaderFolderTest, FoldsBetweenTokensNeverInside) {
  HeaderFolder folder("To");
  std::vector<std::string> tokens;
  for (int i = 0; i < 40; ++i) {
    tokens.push_back("<user" + std::to_string(i) + "@example.com>,");
  }
  // A token that cannot be split and gets a line to itself; it is why the last line is held to
  // kMaxLine instead of kPreferredLine.
  tokens.push_back(std::string(900, 'a'));
  for (const std::string& token : tokens) folder.Add(token);
  std::string field = folder.Field();
  // Each token is preceded by one space, and a fold goes in front of that space, so unfolding must
  // give exactly this string.
  std::string joined = "To:";
  for (const std::string& token : tokens) joined += " " + token;
  EXPECT_EQ(Unfold(field), joined);
  std::vector<std::string> lines = Lines(field);
  // The addresses with their spaces come to 870 characters, which is far more than five lines of
  // ordinary width.
  EXPECT_GT(lines.size(), 5u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(),
              i + 1 == lines.size() ? kMaxLine : kPreferredLine)
        << lines[i];
    // The leading space marks a line as a continuation; without it, a reader would take the line
    // for a new header.
    if (i > 0) {
      EXPECT_EQ(lines[i][0], ' ');
    }
  }
}

}  // namespace
}  // namespace tavrin
