// Outbox files read back by the readers people read and sort mail with:
// Python's email package, GMime and s-nail (Debian's mail(1), in batch
// mode). Each run of the tavrin binary delivers one message into a fresh
// outbox; every reader must show the same From, To, Subject and body.
#include <fcntl.h>
#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/files.h"
#include "tests/support/jis_reading.h"
#include "tests/support/test_smtp_server.h"

namespace tavrin::testing {
namespace {

const std::string kTavrin = TAVRIN_BINARY_DIR "/tavrin";
const std::string kFixtures = TAVRIN_SOURCE_DIR "/tests/fixtures/readers/";
const std::string kSnail = "/usr/bin/s-nail";

const bool kGMimeReady = (g_mime_init(), true);

// What a reader shows of a message.
struct Shown {
  std::string from, to, subject, body;
  std::string charset;  // of the text part, as the reader names it
  std::string error;
};

std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Python's email package (tests/tools/show_mail.py); with cp932, the texts
// of an ISO-2022-JP message as a CP932 (Windows) reader shows them.
Shown ReadWithPython(const std::string& path, bool cp932 = false) {
  std::vector<std::string> argv = {
      TAVRIN_PYTHON, TAVRIN_SOURCE_DIR "/tests/tools/show_mail.py", path};
  if (cp932) argv.push_back("--cp932");
  ProcessResult run = RunProcess(argv, {"LANG=C.UTF-8", "PATH=/usr/bin:/bin"});
  Shown shown;
  if (run.status != 0) {
    shown.error = "show_mail.py failed: " + run.err + run.spawn_error;
    return shown;
  }
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = run.out.substr(start, end - start);
    std::size_t eq = line.find('=');
    if (eq != std::string::npos) {
      fields[line.substr(0, eq)] = FromHex(line.substr(eq + 1));
    }
  }
  shown.from = fields["from"];
  shown.to = fields["to"];
  shown.subject = fields["subject"];
  shown.body = fields["body"];
  shown.charset = fields["charset"];
  return shown;
}

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

std::string TakeGChar(char* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// GMime, which converts charsets with glibc's iconv.
Shown ReadWithGMime(const std::string& path) {
  Shown shown;
  GObjectPtr<GMimeStream> stream(
      g_mime_stream_fs_open(path.c_str(), O_RDONLY, 0, nullptr));
  if (!stream) {
    shown.error = "cannot open " + path;
    return shown;
  }
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GObjectPtr<GMimeMessage> message(
      g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) {
    shown.error = "GMime cannot parse " + path;
    return shown;
  }
  auto addresses = [&](InternetAddressList* list) {
    return list ? TakeGChar(
                      internet_address_list_to_string(list, nullptr, FALSE))
                : std::string();
  };
  shown.from = addresses(g_mime_message_get_from(message.get()));
  shown.to = addresses(g_mime_message_get_to(message.get()));
  const char* subject = g_mime_message_get_subject(message.get());
  shown.subject = subject ? subject : "";
  GMimeObject* part = g_mime_message_get_mime_part(message.get());
  if (!GMIME_IS_TEXT_PART(part)) {
    shown.error = "no text part";
    return shown;
  }
  const char* charset = g_mime_text_part_get_charset(GMIME_TEXT_PART(part));
  shown.charset = charset ? charset : "";
  // The text in its canonical form, CR LF line ends as MIME has them
  // inside base64, shown with LF.
  shown.body = std::regex_replace(
      TakeGChar(g_mime_text_part_get_text(GMIME_TEXT_PART(part))),
      std::regex("\r\n"), "\n");
  return shown;
}

// s-nail, as a user reads the outbox: "type 1" in batch mode on the
// Maildir, with no resource file of the system or the user, in a UTF-8
// locale. Its output is the header as it shows it (continuation lines
// joined), an empty line and the decoded body.
Shown ReadWithSnail(const std::string& maildir, const std::string& home) {
  Shown shown;
  ProcessResult run = RunProcess(
      {kSnail, "-:/", "-N", "-R", "-S", "ttycharset=utf-8", "-f", maildir},
      {"HOME=" + home, "MAILRC=/dev/null", "MBOX=" + home + "/mbox",
       "LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"},
      "type 1\n", 30);
  if (run.status != 0) {
    shown.error = "s-nail failed (" + std::to_string(run.status) +
                  "): " + run.err + run.spawn_error;
    return shown;
  }
  // s-nail complains on standard error about what it cannot read.
  if (!run.err.empty()) shown.error = "s-nail: " + run.err;
  std::size_t start = run.out.find("[-- Message  1 --");
  if (start == std::string::npos) {
    shown.error = "s-nail showed no message: " + run.out;
    return shown;
  }
  start = run.out.find('\n', start) + 1;
  std::size_t blank = run.out.find("\n\n", start);
  if (blank == std::string::npos) blank = run.out.size();
  std::map<std::string, std::string> headers;
  std::string last;
  std::size_t pos = start;
  while (pos < blank) {
    std::size_t end = run.out.find('\n', pos);
    if (end == std::string::npos || end > blank) end = blank;
    std::string line = run.out.substr(pos, end - pos);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !last.empty()) {
      headers[last] += line;
    } else if (std::size_t colon = line.find(": ");
               colon != std::string::npos) {
      last = line.substr(0, colon);
      headers[last] = line.substr(colon + 2);
    }
    pos = end + 1;
  }
  shown.from = headers["From"];
  shown.to = headers["To"];
  shown.subject = headers["Subject"];
  shown.body = blank + 2 <= run.out.size() ? run.out.substr(blank + 2) : "";
  // s-nail ends what it shows with an empty line of its own.
  if (shown.body.ends_with("\n\n")) shown.body.pop_back();
  return shown;
}

// Converts text with glibc's iconv; "" with failed set when it cannot.
std::string Iconv(const std::string& text, const char* to, const char* from,
                  bool* failed) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    *failed = true;
    return "";
  }
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* op = out.data();
  std::size_t out_left = out.size();
  bool ok = iconv(cd, &in, &in_left, &op, &out_left) !=
                static_cast<std::size_t>(-1) &&
            iconv(cd, nullptr, nullptr, &op, &out_left) == 0;
  iconv_close(cd);
  *failed = !ok;
  out.resize(out.size() - out_left);
  return out;
}

// The header block of a raw message, continuation lines joined.
std::map<std::string, std::string> RawHeaders(const std::string& raw) {
  std::map<std::string, std::string> headers;
  std::string last;
  std::size_t start = 0;
  for (std::size_t end; (end = raw.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = raw.substr(start, end - start);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      headers[last] += line;
    } else {
      last = line.substr(0, line.find(':'));
      headers[last] = line.substr(line.find(':') + 1);
    }
  }
  return headers;
}

// The lines of the Subject field as written.
std::vector<std::string> SubjectLines(const std::string& raw) {
  std::vector<std::string> lines;
  bool in_subject = false;
  std::size_t start = 0;
  for (std::size_t end; (end = raw.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = raw.substr(start, end - start);
    if (line.empty()) break;
    if (line.rfind("Subject:", 0) == 0) {
      in_subject = true;
    } else if (line[0] != ' ' && line[0] != '\t') {
      in_subject = false;
    }
    if (in_subject) lines.push_back(line);
  }
  return lines;
}

// The encoded words of a header text.
std::vector<std::string> EncodedWords(const std::string& text) {
  static const std::regex kWord(R"(=\?[^? ]+\?[BbQq]\?[^? ]*\?=)");
  std::vector<std::string> words;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kWord);
       it != std::sregex_iterator(); ++it) {
    words.push_back(it->str());
  }
  return words;
}

// The unfolded Subject with each run of encoded words written "<E>".
std::string SubjectShape(const std::string& raw) {
  static const std::regex kRun(
      R"(=\?[^? ]+\?[BQ]\?[^? ]*\?=(\s+=\?[^? ]+\?[BQ]\?[^? ]*\?=)*)");
  return "Subject:" +
         std::regex_replace(RawHeaders(raw)["Subject"], kRun, "<E>");
}

class ReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kTavrin.c_str(), X_OK), 0) << kTavrin << " not built";
    // A reader missing in CI is a failure, not a skip.
    ASSERT_EQ(access(kSnail.c_str(), X_OK), 0)
        << kSnail << " is missing (Debian package s-nail)";
  }

  // Sends mail_file (bytes) with the profile's charset into a fresh
  // outbox; returns the path of the one delivered file, or "".
  std::string Send(const std::string& mail_file, const std::string& charset,
                   const std::string& lang = "C.UTF-8") {
    folders_ = MakeTavrinFolders("readers");
    if (folders_.folder.empty()) return "";
    WriteFile(folders_.config + "/tavrin/mailprofile.ini",
              "[Mail]\nfrom=山田 太郎 <taro@example.jp>\naddressbook=" +
                  kFixtures + "contacts.vcf\ncharset=" + charset + "\n");
    WriteFile(folders_.folder + "/mail.txt", mail_file);
    ProcessResult run =
        RunTavrin(folders_, {folders_.folder + "/mail.txt"}, {}, lang);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> files = FilesIn(folders_.outbox + "/new");
    EXPECT_EQ(files.size(), 1u);
    return files.size() == 1 ? folders_.outbox + "/new/" + files[0] : "";
  }

  // The same message as each reader shows it.
  std::vector<std::pair<std::string, Shown>> ReadWithAll(
      const std::string& path) {
    return {{"python", ReadWithPython(path)},
            {"gmime", ReadWithGMime(path)},
            {"s-nail", ReadWithSnail(folders_.outbox, folders_.home)}};
  }

  TavrinFolders folders_;
};

// One message per charset: every reader shows the From, To, Subject and
// body as written, with the book's name for a bare address that is the
// card's second EMAIL. The file has LF line ends, as Maildir files do.
TEST_F(ReadersTest, EveryReaderShowsTheMessageInEachCharset) {
  const std::string body =
      "皆様\n"
      "\n"
      "夜間のバックアップは正常に終わりました。\n"
      ".\n"
      "From the backup server\n"
      "以上\n";
  const std::string mail =
      "TO: 田中 一郎 <ichiro@example.jp>; tanaka@home.example\n"
      "TO: b@example.jp\n"
      "SUB: [backup] 夜間ジョブ OK\n" +
      body;
  for (const std::string charset : {"utf-8", "iso-2022-jp"}) {
    SCOPED_TRACE(charset);
    const std::string path = Send(mail, charset);
    ASSERT_FALSE(path.empty());
    const std::string raw = ReadWholeFile(path);
    EXPECT_EQ(raw.find('\r'), std::string::npos) << "CR in the outbox file";
    EXPECT_EQ(SubjectShape(raw), "Subject: [backup] <E> OK") << raw;
    const std::string expected_charset =
        charset == "utf-8" ? "UTF-8" : "ISO-2022-JP";
    EXPECT_NE(raw.find("Content-Type: text/plain; charset=" + expected_charset +
                       "\n"),
              std::string::npos)
        << raw;
    for (const auto& [reader, shown] : ReadWithAll(path)) {
      SCOPED_TRACE(reader);
      EXPECT_EQ(shown.error, "");
      EXPECT_EQ(shown.from, "山田 太郎 <taro@example.jp>");
      EXPECT_EQ(shown.to,
                "田中 一郎 <ichiro@example.jp>, 田中 一郎 "
                "<tanaka@home.example>, b@example.jp");
      EXPECT_EQ(shown.subject, "[backup] 夜間ジョブ OK");
      EXPECT_EQ(shown.body, body);
    }
  }
}

// The subject as mail clients write it: the mail file's leading space is
// the separator ("SUB: Hello" gives "Subject: Hello"), ASCII words stay
// plain, only the words that need it are encoded, every encoded word is at
// most 75 characters and every line at most 78; every reader shows the
// text.
TEST_F(ReadersTest, SubjectsAreWrittenAsMailClientsWriteThem) {
  std::string long_japanese;
  while (long_japanese.size() < 200 * 3) {
    long_japanese += "長い件名の試験です。";
  }
  long_japanese.resize(200 * 3);  // 200 characters of three octets
  const std::string long_ascii =
      "Nightly report for the backup of every server in the data centre, "
      "with the list of jobs that finished late";
  const struct {
    std::string label;
    std::string charset;
    std::string sub;    // the text after "SUB:"
    std::string shape;  // the unfolded field, runs of encoded words "<E>"
    std::string shown;  // what every reader shows
  } cases[] = {
      {"ascii", "utf-8", " Hello", "Subject: Hello", "Hello"},
      {"ascii without the leading space", "utf-8", "Hello", "Subject: Hello",
       "Hello"},
      {"brackets for filters", "utf-8", " [backup] nightly job OK",
       "Subject: [backup] nightly job OK", "[backup] nightly job OK"},
      {"leading and trailing spaces", "utf-8", "   spaced out   ",
       "Subject: spaced out", "spaced out"},
      {"long ascii, folded at spaces", "utf-8", " " + long_ascii,
       "Subject: " + long_ascii, long_ascii},
      {"japanese with its leading space", "utf-8", " 会議のお知らせ",
       "Subject: <E>", "会議のお知らせ"},
      {"mixed", "utf-8", " [backup] 会議のお知らせ for 2026",
       "Subject: [backup] <E> for 2026", "[backup] 会議のお知らせ for 2026"},
      {"mixed jis", "iso-2022-jp", " Re: 会議 at 10:00 第２回",
       "Subject: Re: <E> at 10:00 <E>", "Re: 会議 at 10:00 第２回"},
      {"200 japanese characters", "utf-8", " " + long_japanese, "Subject: <E>",
       long_japanese},
      {"200 japanese characters jis", "iso-2022-jp", " " + long_japanese,
       "Subject: <E>", long_japanese},
      {"looks like an encoded word", "utf-8",
       " =?UTF-8?B?5YG9?=", "Subject: <E>", "=?UTF-8?B?5YG9?="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path =
        Send("TO: b@example.jp\nSUB:" + c.sub + "\nbody\n", c.charset);
    ASSERT_FALSE(path.empty());
    const std::string raw = ReadWholeFile(path);
    EXPECT_EQ(SubjectShape(raw), c.shape) << raw;
    std::vector<std::string> lines = SubjectLines(raw);
    for (const std::string& line : lines) {
      EXPECT_LE(line.size(), 78u) << line;
    }
    if (c.sub.size() > 100) {
      EXPECT_GT(lines.size(), 1u) << "a long subject is folded";
    }
    for (const std::string& word : EncodedWords(RawHeaders(raw)["Subject"])) {
      EXPECT_LE(word.size(), 75u) << word;
      const std::string prefix =
          c.charset == "utf-8" ? "=?UTF-8?" : "=?ISO-2022-JP?B?";
      EXPECT_EQ(word.rfind(prefix, 0), 0u) << word;
    }
    for (const auto& [reader, shown] : ReadWithAll(path)) {
      EXPECT_EQ(shown.error, "") << reader;
      EXPECT_EQ(shown.subject, c.shown) << reader;
    }
  }
}

// One mail written by iconv from the same text in UTF-8, CP932, EUC-JP and
// ISO-2022-JP (the mail file tests' same_* fixtures), sent in each outgoing
// charset: every reader shows the same message, the display name that mixes
// plain words and a quoted string as a name.
TEST_F(ReadersTest, EveryJapaneseEncodingOfAMailFileArrivesAsWritten) {
  const std::string fixtures = TAVRIN_SOURCE_DIR "/tests/fixtures/mailfile/";
  const std::string text = ReadWholeFile(fixtures + "same_utf8.txt");
  const std::string body = text.substr(text.find("\n各位") + 1);
  for (const char* file : {"same_utf8.txt", "same_cp932.txt", "same_euc_jp.txt",
                           "same_iso_2022_jp.txt"}) {
    for (const std::string charset : {"utf-8", "iso-2022-jp"}) {
      SCOPED_TRACE(std::string(file) + " as " + charset);
      const std::string path =
          Send(ReadWholeFile(fixtures + file), charset, "C.UTF-8");
      ASSERT_FALSE(path.empty());
      for (const auto& [reader, shown] : ReadWithAll(path)) {
        SCOPED_TRACE(reader);
        EXPECT_EQ(shown.error, "");
        EXPECT_EQ(shown.from, "山田 太郎 <taro@example.jp>");
        EXPECT_EQ(shown.to, "山田 太郎 <taro@example.jp>, hanako@example.jp");
        EXPECT_EQ(shown.subject, "会議の件について（第３回）");
        EXPECT_EQ(shown.body, body);
      }
    }
  }
}

// A mail file written on Windows (CP932, CR LF) holding ～ － ∥ ￠ ￡ ￢
// among ordinary Japanese, with charset=iso-2022-jp: the message goes out
// in ISO-2022-JP, glibc's decoder shows the JIS X 0208 characters and a
// CP932 reader the characters as written, in the subject, a display name
// and the body.
TEST_F(ReadersTest, WindowsTextGoesOutInIso2022Jp) {
  const std::string name = "山田－花子";
  const std::string subject = "定例会議（10時～12時）のご案内";
  const std::string body =
      "各位\n"
      "\n"
      "定例会議を10時～12時に第二会議室で行います。\n"
      "会費：￠50／￡3（￢は税抜き）\n"
      "Ａ－Ｂ間の線∥Ｃ－Ｄ間の線\n"
      "以上\n";
  const std::string path =
      Send(ReadWholeFile(kFixtures + "cp932_windows.txt"), "iso-2022-jp");
  ASSERT_FALSE(path.empty());
  const std::string raw = ReadWholeFile(path);
  for (char c : raw) {
    ASSERT_EQ(c & 0x80, 0) << "8-bit octet in an ISO-2022-JP message";
  }
  EXPECT_EQ(raw.find("UTF-8"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Content-Type: text/plain; charset=ISO-2022-JP\n"),
            std::string::npos)
      << raw;

  // glibc's ISO-2022-JP decoder, on the body as written.
  const std::string written_body = raw.substr(raw.find("\n\n") + 2);
  bool failed = false;
  EXPECT_EQ(Iconv(written_body, "UTF-8", "ISO-2022-JP", &failed),
            JisReading(body));
  EXPECT_FALSE(failed);
  // The same characters read as CP932: the JIS text converted back to
  // Shift_JIS bytes by glibc and those decoded as CP932.
  std::string sjis = Iconv(written_body, "SHIFT_JIS", "ISO-2022-JP", &failed);
  EXPECT_FALSE(failed);
  EXPECT_EQ(Iconv(sjis, "UTF-8", "CP932", &failed), body);
  EXPECT_FALSE(failed);

  // Readers that decode with glibc.
  const std::string to = JisReading(name) + " <hanako@example.jp>";
  for (const auto& [reader, shown] : ReadWithAll(path)) {
    SCOPED_TRACE(reader);
    EXPECT_EQ(shown.error, "");
    EXPECT_EQ(shown.to, to);
    EXPECT_EQ(shown.subject, JisReading(subject));
    EXPECT_EQ(shown.body, JisReading(body));
  }
  // Python's reader, its texts read back as CP932.
  Shown cp932 = ReadWithPython(path, true);
  EXPECT_EQ(cp932.error, "");
  EXPECT_EQ(cp932.charset, "iso-2022-jp");
  EXPECT_EQ(cp932.to, name + " <hanako@example.jp>");
  EXPECT_EQ(cp932.subject, subject);
  EXPECT_EQ(cp932.body, body);
}

// The same message written to the outbox with CR LF line ends, as it was
// once: s-nail cannot read it (the reason for LF in Maildir files).
TEST_F(ReadersTest, SnailRefusesCrLfMaildirFiles) {
  const std::string path =
      Send("TO: b@example.jp\nSUB: Hello\nbody\n", "utf-8");
  ASSERT_FALSE(path.empty());
  std::string raw = ReadWholeFile(path);
  EXPECT_EQ(ReadWithSnail(folders_.outbox, folders_.home).subject, "Hello");
  std::string crlf;
  for (char c : raw) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  WriteFile(path, crlf);
  Shown shown = ReadWithSnail(folders_.outbox, folders_.home);
  EXPECT_NE(shown.subject, "Hello");
}

}  // namespace
}  // namespace tavrin::testing
