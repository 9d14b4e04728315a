// The composed message, parsed back with GMime and compared with the input.
#include "submit/compose/message_compose.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "submit/compose/rfc2047.h"
#include "tests/support/expected_body.h"
#include "tests/support/jis_reading.h"
#include "tests/support/scoped_env.h"
#include "tests/support/text.h"

namespace tavrin {
namespace {

using ::tavrin::testing::ExpectedBody;
using ::tavrin::testing::JisReading;

// GMime has to be initialised before its other functions are used; the comma expression does that
// while this file's globals are set up, before the tests run.
const bool kGMimeReady = (g_mime_init(), true);

// Gives ComposeMessage a constant time and token, so that the Date and Message-ID of a message can
// be compared with literal text.
class FixedClock final : public MessageClock {
 public:
  std::time_t Now() override { return 1700000000; }  // 2023-11-14 22:13:20Z
  std::string UniqueToken() override { return "fixed.token.1"; }
};

// Drops one reference when the owning pointer goes away. unique_ptr does not call its deleter for
// a null pointer, so a failed parse never reaches g_object_unref.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

std::string Repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Takes ownership of text and frees it; null becomes an empty string. The copy ends at the first
// NUL, so a caller that has to see every octet decodes the data itself, as the base64 length test
// does.
std::string FromGChar(char* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// What a reader finds in a composed message.
struct Parsed {
  // Null when GMime could not parse the message; the other members are then empty. charset, body
  // and transfer_encoding also stay empty when the top-level part is not a text part.
  GObjectPtr<GMimeMessage> message;
  std::string subject;
  std::vector<MailAddress> from;
  std::vector<MailAddress> to;
  std::string charset;
  std::string body;  // decoded and converted to UTF-8
  std::string header_block;
  std::string transfer_encoding;
};

std::vector<MailAddress> Mailboxes(InternetAddressList* list) {
  std::vector<MailAddress> out;
  for (int i = 0; list && i < internet_address_list_length(list); ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    // A group counts as one entry with a name no test uses and no address, so a mailbox list
    // misread as a group fails the comparison instead of shrinking.
    if (!INTERNET_ADDRESS_IS_MAILBOX(address)) {
      out.push_back({"(group)", ""});
      continue;
    }
    const char* name = internet_address_get_name(address);
    out.push_back({name ? name : "", internet_address_mailbox_get_addr(
                                         INTERNET_ADDRESS_MAILBOX(address))});
  }
  return out;
}

Parsed Parse(const std::string& raw) {
  Parsed parsed;
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(
      raw.data(), static_cast<gsize>(raw.size())));
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  parsed.message.reset(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!parsed.message) return parsed;
  GMimeMessage* message = parsed.message.get();
  const char* subject = g_mime_message_get_subject(message);
  parsed.subject = subject ? subject : "";
  parsed.from = Mailboxes(g_mime_message_get_from(message));
  parsed.to = Mailboxes(g_mime_message_get_to(message));
  GMimeObject* part = g_mime_message_get_mime_part(message);
  if (GMIME_IS_TEXT_PART(part)) {
    const char* charset = g_mime_text_part_get_charset(GMIME_TEXT_PART(part));
    parsed.charset = charset ? charset : "";
    parsed.body = FromGChar(g_mime_text_part_get_text(GMIME_TEXT_PART(part)));
    const char* cte =
        g_mime_object_get_header(part, "Content-Transfer-Encoding");
    parsed.transfer_encoding = cte ? cte : "";
  }
  // Adding 2 keeps the CR LF of the last field and drops the one of the blank line: in "A:
  // 1\r\n\r\nbody" the match is at 4 and the block is the first 6 octets. HeaderLines needs that
  // ending to find the last line.
  parsed.header_block = raw.substr(0, raw.find("\r\n\r\n") + 2);
  return parsed;
}

// Every line ends in CR LF and holds at most 998 octets; no NUL and no
// 8-bit octet anywhere.
void ExpectWellFormedLines(const std::string& raw, const std::string& label) {
  ASSERT_GE(raw.size(), 2u) << label;
  EXPECT_EQ(raw.substr(raw.size() - 2), "\r\n") << label;
  EXPECT_EQ(raw.find('\0'), std::string::npos) << label;
  // 7-bit safe: no octet with the high bit set, in headers or body.
  EXPECT_EQ(std::count_if(raw.begin(), raw.end(),
                          [](char c) { return (c & 0x80) != 0; }),
            0)
      << label;
  std::size_t start = 0;
  std::size_t bad_ends = 0, long_lines = 0;
  while (start < raw.size()) {
    std::size_t lf = raw.find('\n', start);
    if (lf == std::string::npos) lf = raw.size();
    std::size_t cr = raw.find('\r', start);
    // The first CR from the start of the line has to be the octet just before the LF. In
    // "a\rb\r\n" the CR is found at 1, before position 3, so the line is bad even though it ends
    // in CR LF.
    if (lf == 0 || raw[lf - 1] != '\r' ||
        (cr != std::string::npos && cr < lf - 1)) {
      ++bad_ends;
    }
    // lf - start includes the CR, hence the extra one: 998 octets of text give 999 and pass, 999
    // give 1000 and count as long.
    if (lf - start > 998 + 1) ++long_lines;
    start = lf + 1;
  }
  EXPECT_EQ(bad_ends, 0u) << label << ": lines not ending in a lone CR LF";
  EXPECT_EQ(long_lines, 0u) << label << ": lines over 998 octets";
}

std::vector<std::string> HeaderLines(const std::string& block) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Text after the last CR LF is dropped, so block has to end in one. A folded field gives one
  // entry for each of its lines, the later ones still starting with their space.
  for (std::size_t end; (end = block.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    lines.push_back(block.substr(start, end - start));
  }
  return lines;
}

// The names of the header fields, in order.
std::vector<std::string> FieldNames(const std::string& block) {
  std::vector<std::string> names;
  for (const std::string& line : HeaderLines(block)) {
    // Continuation lines carry no name. Anything else is taken as a field, so a line break let
    // through from a subject shows up here as an extra name.
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    names.push_back(line.substr(0, line.find(':')));
  }
  return names;
}

// Compared whole by ComposeAndCheck: a missing, repeated, additional or moved field fails the
// tests that use it.
const std::vector<std::string> kFields = {
    "From",       "To",           "Subject",      "Date",
    "Message-ID", "MIME-Version", "Content-Type", "Content-Transfer-Encoding"};

// Every encoded word is at most 75 characters and decodes on its own to
// whole characters; an ISO-2022-JP word ends in ASCII mode.
void ExpectGoodWords(const std::string& block, const std::string& label) {
  std::size_t pos = 0;
  while ((pos = block.find("=?", pos)) != std::string::npos) {
    // =?charset?B?payload?= or, where B cannot be used, =?UTF-8?Q?...?=
    std::size_t q = block.find('?', pos + 2);
    ASSERT_NE(q, std::string::npos) << label;
    ASSERT_LT(q + 2, block.size()) << label;
    const char encoding = block[q + 1];
    ASSERT_EQ(block[q + 2], '?') << label;
    // The search starts at the payload, q + 3. One octet earlier it could match the ? before a Q
    // payload that begins with =, as in "=?UTF-8?Q?=E4=BC=9A?=", and end the word before its text.
    std::size_t end = block.find("?=", q + 3);
    ASSERT_NE(end, std::string::npos) << label;
    std::string word = block.substr(pos, end + 2 - pos);
    EXPECT_LE(word.size(), 75u) << label << ": " << word;
    std::string charset = block.substr(pos + 2, q - pos - 2);
    std::string payload = block.substr(q + 3, end - q - 3);
    if (charset == "ISO-2022-JP") {
      // Japanese readers expect B encoding for ISO-2022-JP.
      ASSERT_EQ(encoding, 'B') << word;
      gsize length = 0;
      guchar* octets = g_base64_decode(payload.c_str(), &length);
      std::string data(reinterpret_cast<char*>(octets), length);
      g_free(octets);
      // Only the last escape sequence matters, as it sets the mode the word ends in; "\x1b(B"
      // selects ASCII. A word without one was ASCII throughout.
      std::size_t esc = data.rfind('\x1b');
      if (esc != std::string::npos) {
        EXPECT_EQ(data.substr(esc, 3), "\x1b(B") << word;
      }
    } else {
      EXPECT_TRUE(encoding == 'B' || encoding == 'Q') << word;
    }
    // Each word is decoded without its neighbours, so a character cut between two words shows as
    // invalid UTF-8 or as U+FFFD rather than being joined again.
    std::string decoded =
        FromGChar(g_mime_utils_header_decode_text(nullptr, word.c_str()));
    EXPECT_TRUE(g_utf8_validate(decoded.data(), decoded.size(), nullptr))
        << word;
    EXPECT_EQ(decoded.find("\xef\xbf\xbd"), std::string::npos)
        << label << ": split character in " << word;
    pos = end + 2;
  }
}

std::string WithoutControls(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // One octet becomes one space, so a CR LF leaves two. The cast keeps octets from 0x80 up,
    // which are negative where char is signed, out of the range below 0x20; without it UTF-8 text
    // would be blanked.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// Spaces at either end are not part of a header's text: a reader drops
// them, and the composer does not write them.
std::string TrimSpaces(const std::string& text) {
  std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// What a reader shows of text: in an ISO-2022-JP message, the CP932 forms
// of six characters read as the JIS ones.
std::string AsRead(const std::string& text, const Parsed& parsed) {
  // The charset is the one found in the message, not the one asked for, because the composer falls
  // back to UTF-8 for text that ISO-2022-JP cannot hold.
  return parsed.charset == "ISO-2022-JP" ? JisReading(text) : text;
}

void ExpectSameMailboxes(const Parsed& parsed,
                         const std::vector<MailAddress>& got,
                         const std::vector<MailAddress>& want,
                         const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].display_name,
              AsRead(WithoutControls(want[i].display_name), parsed))
        << label << " #" << i;
    EXPECT_EQ(got[i].addr_spec, want[i].addr_spec) << label << " #" << i;
  }
}

// Composes, checks the form of the whole message and that subject, names,
// addresses and body come back character for character; returns the parse.
Parsed ComposeAndCheck(const ComposeInput& input, const std::string& label) {
  FixedClock clock;
  std::string raw = ComposeMessage(input, clock);
  // The raw octets are checked on their own, because a parser tolerates line ends and lengths that
  // this check refuses.
  ExpectWellFormedLines(raw, label);
  Parsed parsed = Parse(raw);
  EXPECT_TRUE(parsed.message) << label;
  if (!parsed.message) return parsed;
  EXPECT_EQ(FieldNames(parsed.header_block), kFields) << label;
  ExpectGoodWords(parsed.header_block, label);
  // Controls turn into spaces first and the ends are trimmed after, so that a control at either
  // end goes too.
  EXPECT_EQ(parsed.subject,
            AsRead(TrimSpaces(WithoutControls(input.subject)), parsed))
      << label;
  ExpectSameMailboxes(parsed, parsed.from, {input.from}, label + " From");
  ExpectSameMailboxes(parsed, parsed.to, input.to, label + " To");
  EXPECT_TRUE(testing::SameBytes(
      parsed.body, AsRead(ExpectedBody(input.note_text.str()), parsed)))
      << label;
  return parsed;
}

const MailAddress kFrom = {"山田 太郎", "taro@example.jp"};

TEST(ComposeMessageTest, TextComesBackInTheRightCharset) {
  const std::string kLong =
      Repeat("長い日本語の件名を複数の語に分けて送る試験", 6);
  // charset is what is asked for, expected_charset what the message has to declare. One character
  // outside ISO-2022-JP, in the subject, a name or the body, moves the whole message to UTF-8: 髙,
  // ① and 😀 each do so. kAuto gives ISO-2022-JP for the Japanese rows here whose text all fits. In
  // "ascii looks encoded" the subject has to come back as typed, not decoded to "x trick".
  struct {
    std::string label;
    MessageCharset charset;
    std::string subject;
    std::string to_name;
    std::string body;
    std::string expected_charset;
  } cases[] = {
      {"ascii utf8", MessageCharset::kUtf8, "Weekly report", "Bob",
       "Hello\rBye", "UTF-8"},
      {"long japanese utf8", MessageCharset::kUtf8, kLong, "花子",
       "本文です。\r", "UTF-8"},
      {"long japanese jis", MessageCharset::kIso2022Jp, kLong, "花子",
       "本文です。\r二行目", "ISO-2022-JP"},
      {"mixed", MessageCharset::kUtf8, "Re: 会議 at 10:00 (第2回)",
       "Suzuki 一郎", "ok", "UTF-8"},
      {"mixed jis", MessageCharset::kIso2022Jp, "Re: 会議 at 10:00 (第2回)",
       "Suzuki 一郎", "ok ¥100", "ISO-2022-JP"},
      {"emoji subject jis", MessageCharset::kIso2022Jp, "お祝い😀", "花子",
       "本文", "UTF-8"},
      {"circled digit body jis", MessageCharset::kIso2022Jp, "件名", "花子",
       "手順①", "UTF-8"},
      {"rare kanji name jis", MessageCharset::kIso2022Jp, "件名", "髙橋",
       "本文", "UTF-8"},
      // Text written on Windows: the CP932 forms of six characters go out
      // as the JIS X 0208 ones, in the subject, a name and the body.
      {"cp932 forms jis", MessageCharset::kIso2022Jp, "10時～12時 ￠￡￢",
       "山田－花子∥", "Ａ－Ｂ ～ ∥ ￠ ￡ ￢", "ISO-2022-JP"},
      {"cp932 forms auto", MessageCharset::kAuto, "10時～12時", "花子",
       "会議は10時～12時です。", "ISO-2022-JP"},
      {"cp932 forms utf8", MessageCharset::kUtf8, "10時～12時", "花子",
       "～－∥￠￡￢", "UTF-8"},
      {"cp932 form beside a circled digit", MessageCharset::kIso2022Jp,
       "10時～12時", "花子", "手順①～②", "UTF-8"},
      {"halfwidth kana jis", MessageCharset::kIso2022Jp, "件名", "花子", "ｱｲｳ",
       "UTF-8"},
      {"auto plain japanese", MessageCharset::kAuto, "件名です", "花子",
       "こんにちは。\r\n元気ですか。", "ISO-2022-JP"},
      {"auto emoji body", MessageCharset::kAuto, "件名です", "花子",
       "こんにちは😀", "UTF-8"},
      {"auto circled name", MessageCharset::kAuto, "件名です", "①番",
       "こんにちは", "UTF-8"},
      {"ascii looks encoded", MessageCharset::kUtf8, "=?UTF-8?B?eA==?= trick",
       "Bob", "x", "UTF-8"},
      {"quoted names", MessageCharset::kUtf8, "names", "Yamada, \"Taro\" \\",
       "x", "UTF-8"},
      {"leading space japanese", MessageCharset::kIso2022Jp, " 会議のお知らせ",
       "花子", "x", "ISO-2022-JP"},
      {"spaces around ascii", MessageCharset::kUtf8, "  spaced  out  ", "Bob",
       "x", "UTF-8"},
      {"empty subject and body", MessageCharset::kUtf8, "", "", "", "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ComposeInput input;
    input.from = kFrom;
    input.to = {{c.to_name, "hanako@example.jp"}, {"", "bob@example.com"}};
    input.subject = c.subject;
    input.note_text = c.body;
    input.charset = c.charset;
    Parsed parsed = ComposeAndCheck(input, c.label);
    EXPECT_EQ(parsed.charset, c.expected_charset) << c.label;
    // ISO-2022-JP uses 7-bit octets only, so the body needs no transfer encoding, and no header
    // word may fall back to UTF-8 on its own.
    if (c.expected_charset == "ISO-2022-JP") {
      EXPECT_EQ(parsed.header_block.find("UTF-8?"), std::string::npos)
          << c.label;
      EXPECT_EQ(parsed.transfer_encoding, "7bit") << c.label;
    }
  }
}

TEST(ComposeMessageTest, LongSubjectSplitsIntoSeveralFoldedWords) {
  ComposeInput input;
  input.from = kFrom;
  input.to = {{"", "a@example.com"}};
  input.subject = Repeat("とても長い件名", 16);  // 112 characters
  for (MessageCharset charset :
       {MessageCharset::kUtf8, MessageCharset::kIso2022Jp}) {
    input.charset = charset;
    Parsed parsed = ComposeAndCheck(input, "long subject");
    int subject_lines = 0;
    bool in_subject = false;
    for (const std::string& line : HeaderLines(parsed.header_block)) {
      if (line.rfind("Subject:", 0) == 0)
        in_subject = true;
      else if (line[0] != ' ')
        in_subject = false;
      if (!in_subject) continue;
      ++subject_lines;
      EXPECT_LE(line.size(), 78u) << line;
    }
    // In UTF-8 the 336 octets become 448 base64 characters, which alone fill more than five lines
    // of 78.
    EXPECT_GE(subject_lines, 5) << parsed.header_block;
    // GMime writes the field exactly as encoded and folded here.
    HeaderFolder expected("Subject");
    ASSERT_TRUE(expected.AddText(input.subject, charset == MessageCharset::kUtf8
                                                    ? WordCharset::kUtf8
                                                    : WordCharset::kIso2022Jp));
    EXPECT_NE(parsed.header_block.find("\r\n" + expected.Field()),
              std::string::npos)
        << parsed.header_block;
  }
}

TEST(ComposeMessageTest, ControlCharactersNeverMakeHeadersOrRecipients) {
  // The name goes into both From and To. Strings with a NUL give their length explicitly: in
  // "hi\0there" that is 2 + 1 + 5 = 8, and sizeof less the terminating NUL counts the octets of
  // the Japanese one.
  struct {
    std::string label;
    std::string subject;
    std::string name;
  } cases[] = {
      {"crlf bcc in subject", "hi\r\nBcc: evil@example.com", "Bob"},
      {"lf in subject", "hi\nTo: evil@example.com", "Bob"},
      {"cr in subject", "hi\rX-Evil: 1", "Bob"},
      {"nul in subject", std::string("hi\0there", 8), "Bob"},
      {"esc in subject", "hi\x1b$B", "Bob"},
      {"crlf in name", "hi", "Bob\r\nBcc: evil@example.com"},
      {"comma lf in name", "hi", "Bob,\nevil@example.com"},
      {"nul esc in japanese name", "件名",
       std::string("山田\0\x1b(B太郎", sizeof("山田\0\x1b(B太郎") - 1)},
      {"header fold in japanese subject", "件名\r\n X-Evil: 1", "花子"},
  };
  for (const auto& c : cases) {
    for (MessageCharset charset :
         {MessageCharset::kUtf8, MessageCharset::kIso2022Jp}) {
      std::string label =
          c.label + (charset == MessageCharset::kUtf8 ? std::string(" utf8")
                                                      : std::string(" jis"));
      SCOPED_TRACE(label);
      ComposeInput input;
      input.from = {c.name, "taro@example.jp"};
      input.to = {{c.name, "bob@example.com"}};
      input.subject = c.subject;
      input.note_text = "body";
      input.charset = charset;
      Parsed parsed = ComposeAndCheck(input, label);
      EXPECT_EQ(parsed.to.size(), 1u) << label;
      // The text itself may appear, as part of a name or subject. Followed by > it would be an
      // address in its own right.
      EXPECT_EQ(parsed.header_block.find("evil@example.com>"),
                std::string::npos);
    }
  }
}

TEST(ComposeMessageTest, ManyRecipientsFoldBetweenAddresses) {
  struct {
    std::string label;
    std::string name_stem;
    MessageCharset charset;
  } cases[] = {
      {"bare addresses", "", MessageCharset::kUtf8},
      {"ascii names", "Member", MessageCharset::kUtf8},
      {"japanese names", "社員番号", MessageCharset::kIso2022Jp},
      {"quoted names", "Staff, No.", MessageCharset::kUtf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ComposeInput input;
    input.from = kFrom;
    input.subject = "many";
    input.note_text = "x";
    input.charset = c.charset;
    for (int i = 0; i < 300; ++i) {
      std::string n = std::to_string(i);
      input.to.push_back({c.name_stem.empty() ? "" : c.name_stem + " " + n,
                          "user" + n + "@example" + n + ".com"});
    }
    Parsed parsed = ComposeAndCheck(input, c.label);
    std::size_t lines = 0;
    for (const std::string& line : HeaderLines(parsed.header_block)) {
      EXPECT_LE(line.size(), 78u) << c.label << ": " << line;
      // An address is never split across lines.
      EXPECT_EQ(std::count(line.begin(), line.end(), '<'),
                std::count(line.begin(), line.end(), '>'))
          << line;
      ++lines;
    }
    EXPECT_GT(lines, 300u / 4) << c.label;
  }
}

TEST(ComposeMessageTest, OverlongHeaderTextStaysWithinLines) {
  // Each text is longer than the 998 octets a line may hold, and some have no space to fold at, so
  // they can be broken only by dividing them into encoded words. The reader has to get back the
  // unbroken text: 3000 x characters with no space added.
  struct {
    std::string label;
    std::string subject;
    std::string name;
  } cases[] = {
      {"one-word ascii subject", std::string(3000, 'x'), "Bob"},
      {"one-word ascii name", "s", std::string(2000, 'a')},
      {"quoted name too long", "s", Repeat("Doe, J. ", 250) + "Jr"},
      {"long japanese name", "s", Repeat("長い名前", 125)},
      {"long spaced subject", Repeat("word ", 600), "Bob"},
  };
  for (const auto& c : cases) {
    ComposeInput input;
    input.from = {c.name, "taro@example.jp"};
    input.to = {{c.name, "a@example.com"}, {c.name, "b@example.com"}};
    input.subject = c.subject;
    input.note_text = "x";
    Parsed parsed = ComposeAndCheck(input, c.label);
    EXPECT_EQ(parsed.to.size(), 2u) << c.label;
  }
}

TEST(ComposeMessageTest, BodyLineBreaksAndNul) {
  // A NUL keeps the CR and LF apart in "a\r\0\nb", so both count as breaks and an empty line lies
  // between a and b, though the NUL itself is dropped. Lines that start with a dot or with "From "
  // arrive unchanged.
  struct {
    std::string label;
    std::string body;
    std::string expected;
  } cases[] = {
      {"cr", "a\rb\rc", "a\r\nb\r\nc\r\n"},
      {"lf", "a\nb\n", "a\r\nb\r\n"},
      {"crlf", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"mixed", "a\rb\nc\r\nd", "a\r\nb\r\nc\r\nd\r\n"},
      {"cr then crlf", "a\r\r\nb", "a\r\n\r\nb\r\n"},
      {"lf cr is two breaks", "a\n\rb", "a\r\n\r\nb\r\n"},
      {"empty lines", "\r\r\r", "\r\n\r\n\r\n"},
      {"nul dropped", std::string("a\0b\r\0\r", 6), "ab\r\n\r\n"},
      // A line of NUL alone is an empty line, as its CR form says.
      {"nul alone is an empty line", std::string("\0", 1), "\r\n"},
      {"nul after the last break", std::string("a\r\0", 3), "a\r\n\r\n"},
      {"nul between cr and lf", std::string("a\r\0\nb", 5), "a\r\n\r\nb\r\n"},
      {"dots and from", ".\r..\rFrom x\r.hidden\r",
       ".\r\n..\r\nFrom x\r\n.hidden\r\n"},
      {"japanese", "一行目\r二行目", "一行目\r\n二行目\r\n"},
      {"other controls kept", "tab\there\x0c", "tab\there\x0c\r\n"},
  };
  for (const auto& c : cases) {
    for (MessageCharset charset :
         {MessageCharset::kUtf8, MessageCharset::kAuto}) {
      SCOPED_TRACE(c.label);
      ComposeInput input;
      input.from = kFrom;
      input.to = {{"", "a@example.com"}};
      input.subject = "body";
      input.note_text = c.body;
      input.charset = charset;
      // ComposeAndCheck takes its expected body from the same ExpectedBody, so the helper is first
      // held against the literal in the table.
      ASSERT_EQ(ExpectedBody(c.body), c.expected) << c.label;
      Parsed parsed = ComposeAndCheck(input, c.label);
      EXPECT_EQ(parsed.body, c.expected) << c.label;
    }
  }
}

TEST(ComposeMessageTest, LongLinesAndLargeBodiesArriveWhole) {
  std::string mb_line(1 << 20, 'x');
  std::string jp_line = Repeat("日本語", 120000);  // about 1 MB
  std::string big;
  // The shift binds tighter than the comparison, so the loop runs until big holds at least
  // 10,485,760 octets. The number in each line makes a lost or repeated block show up in the
  // comparison.
  for (int i = 0; big.size() < 10u << 20; ++i) {
    big += "行" + std::to_string(i) + " テキスト本文 text body\r";
  }
  struct {
    std::string label;
    std::string body;
    MessageCharset charset;
  } cases[] = {
      {"1 MB ascii line", mb_line, MessageCharset::kUtf8},
      {"1 MB japanese line utf8", jp_line, MessageCharset::kUtf8},
      {"1 MB japanese line jis", jp_line, MessageCharset::kIso2022Jp},
      {"10 MB body utf8", big, MessageCharset::kUtf8},
      {"10 MB body auto", big, MessageCharset::kAuto},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ComposeInput input;
    input.from = kFrom;
    input.to = {{"", "a@example.com"}};
    input.subject = "large";
    input.note_text = c.body;
    input.charset = c.charset;
    Parsed parsed = ComposeAndCheck(input, c.label);
    // True for the ASCII line alone: the Japanese one has 1,080,000 octets, not 1,048,576. A line
    // that long cannot go out as 7bit, where no line may pass 998 octets.
    if (c.body.size() == mb_line.size()) {
      EXPECT_NE(parsed.transfer_encoding, "7bit") << c.label;
    }
  }
}

// A space before a long run of three-octet characters leaves no way to
// end a B word on whole base64 groups; such a word goes out Q-encoded
// instead of padded, and the subject reads back whole.
TEST(ComposeMessageTest, SubjectThatCannotAlignItsWordsReadsBackWhole) {
  // In the first row 12 octets of Japanese text and one space come before the run. Each later
  // character adds three octets, so a word that includes the space and some of the run ends one
  // octet past a base64 group: at 16, 19, 22 and so on.
  const std::string subjects[] = {
      "お知らせ " + Repeat("会議", 40),
      "?????? お知らせ（第２回Ｎお知らせ（第２回）",
      "Re: " + Repeat("日本語", 30),
      // In ISO-2022-JP such a subject goes out in UTF-8 instead.
      "WeAk@ly?企?祝?議?ぁ?お",
  };
  for (const std::string& subject : subjects) {
    for (MessageCharset charset :
         {MessageCharset::kUtf8, MessageCharset::kIso2022Jp}) {
      ComposeInput input;
      input.from = kFrom;
      input.to = {{"", "a@example.com"}};
      input.subject = subject;
      input.note_text = "body";
      input.charset = charset;
      ComposeAndCheck(input, subject);
    }
  }
}

// Base64 bodies of every length around the 57-octet line and the 3-octet
// group: the last group's padding and the last line's break must be right,
// so the encoded octets are decoded here exactly, not through a C string.
TEST(ComposeMessageTest, Base64BodiesOfEveryLengthDecodeWhole) {
  for (std::size_t n = 2; n <= 80; ++n) {
    // Each あ is 3 octets, an odd n adds one more, and the composed body then gains CR LF. So n =
    // 36 encodes 54 + 2 = 56 octets, one short of a line, n = 37 encodes 57, a full line, and n =
    // 38 encodes 59, which run into a second line.
    std::string body = Repeat("あ", n / 2);
    if (n % 2) body += "x";
    const std::string label =
        "body of " + std::to_string(body.size()) + " octets";
    ComposeInput input;
    input.from = kFrom;
    input.to = {{"", "a@example.com"}};
    input.subject = "base64";
    input.note_text = body;
    FixedClock clock;
    std::string raw = ComposeMessage(input, clock);
    ExpectWellFormedLines(raw, label);
    EXPECT_NE(raw.find("Content-Transfer-Encoding: base64\r\n"),
              std::string::npos)
        << label;
    std::string encoded = raw.substr(raw.find("\r\n\r\n") + 4);
    std::erase(encoded, '\r');
    std::erase(encoded, '\n');
    gsize size = 0;
    guchar* decoded = g_base64_decode(encoded.c_str(), &size);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), size),
              body + "\r\n")
        << label;
    g_free(decoded);
  }
}

TEST(ComposeMessageTest, DateAndMessageIdFromTheClock) {
  // TZ gives the offset west of UTC, so JST-9 is nine hours east. The clock stands at 22:13:20 UTC
  // on 14 November; nine hours on it is 07:13:20 on the 15th, so the weekday and the date have to
  // change too.
  struct {
    const char* tz;
    std::string date;
  } cases[] = {
      {"JST-9", "Date: Wed, 15 Nov 2023 07:13:20 +0900"},
      {"UTC0", "Date: Tue, 14 Nov 2023 22:13:20 +0000"},
      {"EST5", "Date: Tue, 14 Nov 2023 17:13:20 -0500"},
      {"IST-5:30", "Date: Wed, 15 Nov 2023 03:43:20 +0530"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv tz("TZ", c.tz);
    // The C library keeps the zone it last read, so a change of TZ takes effect for certain only
    // after this call.
    tzset();
    ComposeInput input;
    input.from = {"", "taro@mail.example.jp"};
    input.to = {{"", "a@example.com"}};
    FixedClock clock;
    std::string raw = ComposeMessage(input, clock);
    std::vector<std::string> lines =
        HeaderLines(raw.substr(0, raw.find("\r\n\r\n") + 2));
    std::map<std::string, std::string> fields;
    for (const std::string& line : lines)
      fields[line.substr(0, line.find(':'))] = line;
    EXPECT_EQ(fields["Date"], c.date) << c.tz;
    EXPECT_EQ(fields["Message-ID"],
              "Message-ID: <fixed.token.1@mail.example.jp>")
        << c.tz;
    EXPECT_EQ(fields["MIME-Version"], "MIME-Version: 1.0") << c.tz;
    Parsed parsed = Parse(raw);
    ASSERT_TRUE(parsed.message) << c.tz;
    EXPECT_STREQ(g_mime_message_get_message_id(parsed.message.get()),
                 "fixed.token.1@mail.example.jp");
    GDateTime* date = g_mime_message_get_date(parsed.message.get());
    ASSERT_NE(date, nullptr) << c.tz;
    // Whatever zone the field is written in, it has to name the same instant.
    EXPECT_EQ(g_date_time_to_unix(date), 1700000000) << c.tz;
  }
  // Reads TZ again once the last ScopedEnv has been destroyed, so that the C library does not keep
  // the zone of the last row.
  tzset();
}

TEST(SystemMessageClockTest, TokensAreUniqueDotAtoms) {
  MessageClock& clock = SystemMessageClock();
  EXPECT_GT(clock.Now(), 1700000000);
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string token = clock.UniqueToken();
    EXPECT_TRUE(seen.insert(token).second) << token;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef."), std::string::npos)
        << token;
    // The token becomes the left part of a Message-ID, a dot-atom, which may not begin or end with
    // a dot.
    EXPECT_NE(token.front(), '.');
    EXPECT_NE(token.back(), '.');
  }
}

}  // namespace
}  // namespace tavrin
