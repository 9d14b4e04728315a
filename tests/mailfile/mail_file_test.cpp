/*
 * Drives ReadMailFile with files written into a fresh folder, with fixtures and with pipes, and
 * checks what comes out: the return value, the fields of MailData and what reached the reporter.
 * The mail file is read first and decides the result, 0 or -1. The signature follows only when the
 * mail file was good, and a signature that cannot be read is reported without changing the result.
 * The reporter is shared by the whole process, so the fixture swaps in one that collects texts,
 * details and warnings. The helpers that split recipient lists are tested on their own.
 */
#include "mailfile/mail_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/report.h"
#include "gtest/gtest.h"
#include "tests/support/encode.h"
#include "tests/support/files.h"
#include "tests/support/text.h"

namespace tavrin {
namespace {

using namespace std::string_literals;
using testing::SameBytes;
using testing::WriteFile;
using Names = std::vector<std::string>;

constexpr char kUnopenable[] = "メールファイルが開けません。";
constexpr char kFieldError[] = "フィールドエラー";
constexpr char kSignUnopenable[] = "署名ファイルが開けません。";

std::string Fixture(const std::string& name) {
  return std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/mailfile/" + name;
}

// Each test gets a fresh folder, a reporter that collects every text and a
// clean record of outcomes.
class MailFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = tavrin::testing::MakeTempFolder("mailfile");
    ASSERT_FALSE(folder_.empty());
    // The old reporter is kept so that TearDown can put it back before reporter_ goes away with
    // the fixture.
    previous_ = SetReporter(&reporter_);
    ResetOutcomes();
  }
  void TearDown() override { SetReporter(previous_); }

  // Gives back the path so that a call can stand right in an argument or a table row. Loops use
  // the same name again, so a round has to start from the new content alone.
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = folder_ + "/" + name;
    WriteFile(path, bytes);
    return path;
  }

  std::string folder_;
  CollectingReporter reporter_;
  Reporter* previous_ = nullptr;
};

// Header lines run up to the first SUB: line, in any letter case, and what follows is body, even
// if it looks like a header. Names lose the spaces around them, but the subject keeps everything
// after the colon, so "SUB: s" gives a subject that begins with a space.
TEST_F(MailFileTest, HeaderAndBodyRules) {
  struct {
    const char* label;
    std::string content;
    int16_t result;
    Names recipients;
    std::string subject;
    // CR LF, LF and a lone CR each end a line, and the body holds one CR for each. After the
    // subject line, "\r\n\n\r" is three empty lines, and "x\r\r\ny" becomes x, an empty line and
    // y. A last line without an end gets its CR too.
    std::string body;
  } cases[] = {
      {"example",
       "to: Tanaka; Suzuki\r\nSub: Hello\r\nline 1\r\nline 2\r\n",
       0,
       {"Tanaka", "Suzuki"},
       " Hello",
       "line 1\rline 2\r"},
      {"several TO: lines in file order",
       "TO: a;b\nTo: c\ntO: d\nsUB: s\n",
       0,
       {"a", "b", "c", "d"},
       " s",
       ""},
      {"TO: alone adds nothing",
       "TO:\nTO: a\nSUB: s\nx\n",
       0,
       {"a"},
       " s",
       "x\r"},
      {"other header lines ignored",
       "CC: Sato\n\nX: y\nTO: a\nSUB: s\nb\n",
       0,
       {"a"},
       " s",
       "b\r"},
      {"SUBJECT: is not a subject",
       "TO: a\nSUBJECT: x\nSUB:y\nb\n",
       0,
       {"a"},
       "y",
       "b\r"},
      {"SUB: as last line, no line end",
       "TO: a\nSUB: last",
       0,
       {"a"},
       " last",
       ""},
      {"SUB: as last line", "TO: a\r\nSUB: last\r\n", 0, {"a"}, " last", ""},
      {"subject kept unchanged",
       "TO:  a  ;  b \nSUB:  two  words  \n",
       0,
       {"a", "b"},
       "  two  words  ",
       ""},
      {"header words in the body are body text",
       "TO: a\nSUB: s\nTO: b\nSUB: t\n",
       0,
       {"a"},
       " s",
       "TO: b\rSUB: t\r"},
      {"LF line ends", "TO: a\nSUB: s\nx\ny\n", 0, {"a"}, " s", "x\ry\r"},
      {"lone CR line ends", "TO: a\rSUB: s\rx\ry\r", 0, {"a"}, " s", "x\ry\r"},
      {"mixed line ends",
       "TO: a\r\nSUB: s\nx\r\ny\rz\n",
       0,
       {"a"},
       " s",
       "x\ry\rz\r"},
      {"last line without a line end",
       "TO: a\nSUB: s\nx\ny",
       0,
       {"a"},
       " s",
       "x\ry\r"},
      {"empty body lines kept",
       "TO: a\r\nSUB: s\r\n\r\n\n\r",
       0,
       {"a"},
       " s",
       "\r\r\r"},
      {"CR then CR LF is two line ends",
       "TO: a\nSUB: s\nx\r\r\ny",
       0,
       {"a"},
       " s",
       "x\r\ry\r"},
      {"invalid bytes become U+FFFD",
       "TO: a\xFF\nSUB: s\xFF\nx\x80y\n",
       0,
       {"a\uFFFD"},
       " s\uFFFD",
       "x\uFFFDy\r"},
      {"NUL bytes are ordinary characters",
       "TO: a\0b\nSUB: s\0\nx\0y\n\0"s,
       0,
       {"a\0b"s},
       " s\0"s,
       "x\0y\r\0\r"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reporter_.texts.clear();
    MailData data;
    // Text left from an earlier reading has to be replaced, not added to.
    data.BodyText = "stale\r";
    EXPECT_EQ(ReadMailFile(Write("mail.txt", c.content), "", data), c.result);
    EXPECT_EQ(data.Recipients, c.recipients);
    EXPECT_EQ(data.RecipientCount, data.Recipients.size());
    EXPECT_EQ(data.Subject, c.subject);
    EXPECT_EQ(data.BodyText, c.body);
    EXPECT_TRUE(reporter_.texts.empty());
  }
}

// Both fields are needed, and in order: a TO: line after SUB: belongs to the body and does not
// count. Empty pieces do not make a recipient, so "TO: ; " fails like a bare TO: line.
TEST_F(MailFileTest, FieldErrors) {
  struct {
    const char* label;
    std::string content;
  } errors[] = {
      {"empty file", ""},
      {"TO: without SUB:", "TO: a\r\nTO: b\r\nbody\r\n"},
      {"TO: after SUB:", "SUB: s\r\nTO: a\r\n"},
      {"SUB: but TO: alone", "TO:\r\nSUB: s\r\n"},
      {"TO: with empty pieces only", "TO: ; \r\nTO:  \r\nSUB: s\r\n"},
      {"SUBJECT: only", "TO: a\nSUBJECT: x\n"},
      {"CC: only", "CC: a\nSUB: s\n"},
      {"NUL bytes only", "\0\0\0\0"s},
      {"binary garbage",
       [] {
         std::string bytes;
         // Each octet is the one before plus 37, modulo 251. No two neighbouring characters of TO:
         // or SUB: are that far apart in any mix of letter cases, so neither word can turn up in
         // the garbage.
         for (int i = 0; i < 4096; ++i) bytes.push_back(char(i * 37 % 251));
         return bytes;
       }()},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.label);
    reporter_.texts.clear();
    ResetOutcomes();
    MailData data;
    data.BodyText = "stale\r";
    EXPECT_EQ(ReadMailFile(Write("mail.txt", e.content), "", data), -1);
    EXPECT_EQ(reporter_.texts, Names{kFieldError});
    EXPECT_EQ(ReportedOutcomes(), std::vector<Outcome>{Outcome::kFieldError});
    // On a field error the old body stays as it was. Which recipients remain is left open; the
    // next check asks only that the count fits the list.
    EXPECT_EQ(data.BodyText, "stale\r");
    EXPECT_EQ(data.RecipientCount, data.Recipients.size());
  }
}

TEST_F(MailFileTest, UnopenableMailFile) {
  // A folder can open for reading on Linux and fail only at the first read; it has to be reported
  // with the same text as a missing file.
  std::string dir = folder_ + "/a folder";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  struct {
    const char* label;
    std::string path;
  } errors[] = {
      {"missing file", folder_ + "/missing.txt"},
      {"empty path", ""},
      {"folder", dir},
      {"missing parent", folder_ + "/no/such.txt"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.label);
    reporter_.texts.clear();
    ResetOutcomes();
    MailData data;
    // The signature named here exists and can be read, so an empty SignText below shows that it
    // was not touched.
    EXPECT_EQ(ReadMailFile(e.path, Fixture("sign_cp932.txt"), data), -1);
    EXPECT_EQ(reporter_.texts, Names{kUnopenable});
    EXPECT_EQ(ReportedOutcomes(),
              std::vector<Outcome>{Outcome::kMailFileUnopenable});
    EXPECT_EQ(data.SignText, "");
  }
}

// Names are never dropped, however many there are.
TEST_F(MailFileTest, KeepsEveryRecipient) {
  struct {
    const char* label;
    int lines;
    int per_line;
  } cases[] = {
      {"150 names over three lines", 3, 50},
      {"10,000 TO: lines", 10000, 1},
      {"5,000 names on one line", 1, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string content;
    Names expected;
    for (int line = 0; line < c.lines; ++line) {
      content += "TO: ";
      for (int i = 0; i < c.per_line; ++i) {
        // The numbers run on over the lines, so a lost or swapped line shows in the order: with 50
        // names a line, the second line starts at user50.
        std::string name = "user" + std::to_string(line * c.per_line + i);
        expected.push_back(name);
        content += name + (i + 1 < c.per_line ? "; " : "");
      }
      content += "\r\n";
    }
    content += "SUB: many\r\nbody\r\n";
    MailData data;
    // Names from an earlier reading must go, and the count must start again from nothing.
    data.Recipients = {"left over"};
    data.RecipientCount = 1;
    EXPECT_EQ(ReadMailFile(Write("mail.txt", content), "", data), 0);
    EXPECT_EQ(data.RecipientCount, expected.size());
    EXPECT_EQ(data.Recipients, expected);
    EXPECT_EQ(data.BodyText, "body\r");
  }
  EXPECT_TRUE(reporter_.texts.empty());
}

TEST_F(MailFileTest, LongLines) {
  const std::string long_line(1 << 20, 'x');
  struct {
    const char* label;
    std::string content;
    std::string subject;
    std::string body;
  } cases[] = {
      {"1 MB body line", "TO: a\nSUB: s\n" + long_line + "\n", " s",
       long_line + "\r"},
      {"1 MB ignored header line", "X-Pad: " + long_line + "\nTO: a\nSUB: s\n",
       " s", ""},
      {"1 MB subject", "TO: a\nSUB:" + long_line, long_line, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MailData data;
    EXPECT_EQ(ReadMailFile(Write("mail.txt", c.content), "", data), 0);
    EXPECT_EQ(data.Recipients, Names{"a"});
    EXPECT_TRUE(SameBytes(data.Subject, c.subject));
    EXPECT_TRUE(SameBytes(data.BodyText.str(), c.body));
  }
}

// Files larger than a slice of the decoder (8 MiB), in every encoding:
// read from their map while its pages are given back, they come out whole,
// a bad byte near the end named on its line (an ISO-2022-JP file with an
// 8-bit byte is none, and stays as it is, as the decoder tests show).
TEST_F(MailFileTest, LargeFilesInEveryEncoding) {
  const std::string line = "東京都千代田区の会議室で定例会議を行います。 ok\n";
  std::string body;
  while (body.size() < (std::size_t{20} << 20)) body += line;
  // A line is 70 octets in UTF-8 and 48 in CP932 and EUC-JP, so 20 MiB of UTF-8 still leaves about
  // 13.7 MiB there, above the 8 MiB slice. The body holds whole lines only, so this division has
  // no remainder.
  const std::size_t lines = body.size() / line.size();
  const std::string header = "TO: a\nSUB: 件名\n";
  std::string expected;
  for (std::size_t i = 0; i < lines; ++i)
    expected += line.substr(0, line.size() - 1) + "\r";
  for (const char* set : {"UTF-8", "CP932", "EUC-JP", "ISO-2022-JP"}) {
    SCOPED_TRACE(set);
    const std::string bytes = testing::Encode(header + body, set);
    ASSERT_GT(bytes.size(), std::size_t{8} << 20);
    for (const bool damaged : {false, true}) {
      if (damaged && std::string(set) == "ISO-2022-JP") continue;
      reporter_.warnings.clear();
      MailData data;
      // The bad byte gets a line of its own at the end. It stands after the two header lines and
      // the body, so its number is lines + 3, which is looked for in the warning.
      const std::string content = damaged ? bytes + "\xFF\n" : bytes;
      ASSERT_EQ(ReadMailFile(Write("big.txt", content), "", data), 0);
      EXPECT_EQ(data.Subject, " 件名");
      const std::string text = data.BodyText.str();
      if (damaged) {
        EXPECT_TRUE(text == expected + "\uFFFD\r");
        ASSERT_EQ(reporter_.warnings.size(), 1u);
        EXPECT_NE(reporter_.warnings[0].find(
                      " の " + std::to_string(lines + 3) + " 行目に"),
                  std::string::npos)
            << reporter_.warnings[0];
      } else {
        EXPECT_TRUE(text == expected);
        EXPECT_TRUE(reporter_.warnings.empty());
      }
    }
  }
}

// The fixtures are read under the C locale, which cron jobs get, and under a
// UTF-8 one; CP932, EUC-JP and ISO-2022-JP files decode the same under
// both. The same_* files hold one mail in each encoding.
TEST_F(MailFileTest, EncodedFixtures) {
  const Names kSameRecipients = {"山田 \"太郎\" <taro@example.jp>",
                                 "hanako@example.jp"};
  const std::string kSameSubject = " 会議の件について（第３回）";
  const std::string kSameBody =
      "各位\r\r来週の定例会議は、十月二十日（月）十時から第二会議室で行います"
      "。\r資料は「共有フォルダ」に置きました。ご確認ください。\r"
      "カタカナ、ひらがな、漢字、ＡＢＣ\u3000１２３、記号 ※ → ◎ ★\r以上\r";
  struct {
    const char* file;
    Names recipients;
    // The CP932 code 0x8160 reads as U+FF5E, not as U+301C, which looks much the same; the escape
    // in the source keeps the two apart.
    std::string subject;
    std::string body;
  } cases[] = {
      {"sjis_japanese.txt",
       {"田中太郎", "鈴木花子"},
       " 会議のお知らせ",
       "明日は十時から会議です。\rよろしくお願いします。\r"},
      {"cp932_only.txt", {"髙橋①"}, " \uFF5Eｱｲｳ", "①髙\uFF5Eｱｲｳ\r"},
      {"utf8_bom.txt", {"佐藤次郎", "伊藤三郎"}, " こんにちは", "本文です。\r"},
      {"eucjp.txt", {"山田一郎"}, " 件名です", "本文の一行目\r二行目\r"},
      {"same_utf8.txt", kSameRecipients, kSameSubject, kSameBody},
      {"same_cp932.txt", kSameRecipients, kSameSubject, kSameBody},
      {"same_euc_jp.txt", kSameRecipients, kSameSubject, kSameBody},
      {"same_iso_2022_jp.txt", kSameRecipients, kSameSubject, kSameBody},
  };
  // setlocale returns a pointer to storage that a later call may overwrite, so the name is copied
  // before the loop changes the locale.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  for (const char* locale : {"C", "C.UTF-8"}) {
    ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << locale;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.file) + " under " + locale);
      MailData data;
      // The signature is CP932 beside mail files in four encodings, so the encoding of one file
      // must not be carried over to the other.
      EXPECT_EQ(ReadMailFile(Fixture(c.file), Fixture("sign_cp932.txt"), data),
                0);
      EXPECT_EQ(data.Recipients, c.recipients);
      EXPECT_EQ(data.Subject, c.subject);
      EXPECT_EQ(data.BodyText, c.body);
      EXPECT_EQ(data.SignText, "-- \r山田商事\u3000髙木\r");
    }
  }
  // The locale belongs to the whole process, so later tests would otherwise run under C.UTF-8.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_TRUE(reporter_.texts.empty());
}

TEST_F(MailFileTest, Signature) {
  const std::string mail = Write("mail.txt", "TO: a\nSUB: s\nbody\n");
  std::string dir = folder_ + "/sign folder";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  struct {
    const char* label;
    std::string sign_file;
    // A signature that cannot be read leaves the old text, while an empty file replaces it with
    // nothing. An empty name means that no signature is wanted, so it is not reported, unlike an
    // empty mail file path.
    std::string sign_text;
    Names texts;
  } cases[] = {
      {"no signature file named", "", "previous\r", {}},
      {"missing signature file",
       folder_ + "/missing.txt",
       "previous\r",
       {kSignUnopenable}},
      {"signature file is a folder", dir, "previous\r", {kSignUnopenable}},
      {"empty signature file", Write("empty.txt", ""), "", {}},
      {"lines end with one CR",
       Write("sign.txt", "-- \r\nTaro\nTokyo"),
       "-- \rTaro\rTokyo\r",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reporter_.texts.clear();
    ResetOutcomes();
    MailData data;
    data.SignText = "previous\r";
    EXPECT_EQ(ReadMailFile(mail, c.sign_file, data), 0);
    EXPECT_EQ(data.SignText, c.sign_text);
    EXPECT_EQ(data.BodyText, "body\r");
    EXPECT_EQ(reporter_.texts, c.texts);
    EXPECT_EQ(ReportedOutcomes().size(), c.texts.size());
    if (!c.texts.empty()) {
      EXPECT_EQ(ReportedOutcomes()[0], Outcome::kSignatureUnopenable);
    }
  }
}

// A mail file that fails the header check is not followed by the signature.
TEST_F(MailFileTest, FieldErrorSkipsSignature) {
  MailData data;
  data.SignText = "previous\r";
  EXPECT_EQ(
      ReadMailFile(Write("mail.txt", "TO: a\n"), folder_ + "/missing", data),
      -1);
  // The signature path names nothing, so a try to open it would have added a second text.
  EXPECT_EQ(reporter_.texts, Names{kFieldError});
  EXPECT_EQ(data.SignText, "previous\r");
}

// Writes bytes from another thread, a few KiB at a time, into the
// descriptor that open_end gives it, so that the reader sees them arrive in
// pieces; closes it when done and joins on destruction.
class PipeWriter {
 public:
  // open_end runs on the new thread because opening a FIFO for writing waits until somebody opens
  // it for reading; on the test's own thread it would wait for a ReadMailFile that is not yet
  // called. The function and the bytes are moved into the thread, so they live as long as it needs
  // them.
  PipeWriter(std::function<int()> open_end, std::string bytes)
      : thread_([open_end = std::move(open_end), bytes = std::move(bytes)] {
          int fd = open_end();
          if (fd < 0) return;
          for (std::size_t done = 0; done < bytes.size();) {
            ssize_t n = write(fd, bytes.data() + done,
                              std::min<std::size_t>(4096, bytes.size() - done));
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
          }
          // The reader sees the end of the file only once the write end is closed.
          close(fd);
        }) {}
  // Once the block around a writer ends, the thread is done and what it wrote can be read without
  // a race. A std::thread destroyed before it is joined would end the process.
  ~PipeWriter() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST_F(MailFileTest, ReadsFromPipes) {
  std::string body;
  // About 209,000 bytes, more than the 64 KiB a Linux pipe holds by default, so the writer has to
  // wait for the reader to take some, and the text cannot arrive in one piece.
  for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + "\n";
  std::string expected_body = body;
  for (char& c : expected_body) c = c == '\n' ? '\r' : c;
  const std::string content = "TO: a; b\nSUB: piped\n" + body;

  const std::string fifo = folder_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  // PipeWriter closes this end when it is done, so the test itself closes only ends[0].
  const int write_end = ends[1];

  struct {
    const char* label;
    std::string path;
    std::function<int()> open_end;
  } cases[] = {
      {"named FIFO", fifo,
       [&] { return open(fifo.c_str(), O_WRONLY | O_CLOEXEC); }},
      {"pipe named through /dev/fd", "/dev/fd/" + std::to_string(ends[0]),
       [=] { return write_end; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MailData data;
    {
      PipeWriter writer(c.open_end, content);
      EXPECT_EQ(ReadMailFile(c.path, "", data), 0);
    }
    EXPECT_EQ(data.Recipients, (Names{"a", "b"}));
    EXPECT_EQ(data.Subject, " piped");
    EXPECT_EQ(data.BodyText, expected_body);
  }
  // This end stays open until the reading is over: the /dev/fd path goes through it, and the pipe
  // keeps a reader even if the writer starts before ReadMailFile has opened the path.
  close(ends[0]);
  EXPECT_TRUE(reporter_.texts.empty());
}

// True when this process holds a descriptor open on the file at path.
bool IsOpenHere(const std::string& path) {
  // The links under /proc/self/fd hold resolved paths, so the path is resolved in the same way
  // first. canonical throws if the file does not exist.
  const std::filesystem::path target = std::filesystem::canonical(path);
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code, a descriptor that has gone in the meantime gives an empty path instead
    // of an exception, and that is not equal to the target.
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == target) {
      return true;
    }
  }
  return false;
}

// Notes, for every reported text, whether the mail file was still open.
class OpenFileReporter : public Reporter {
 public:
  explicit OpenFileReporter(std::string path) : path_(std::move(path)) {}
  void Report(const std::string& text, const std::string&) override {
    texts.push_back(text);
    // The look is taken inside the report call, while ReadMailFile is still running; afterwards it
    // would say nothing about the order of closing and reporting.
    open_at_report.push_back(IsOpenHere(path_));
  }
  Names texts;
  std::vector<bool> open_at_report;

 private:
  std::string path_;
};

// The mail file is closed before any message about it and before the
// signature file is opened.
TEST_F(MailFileTest, OneFileOpenAtATime) {
  struct {
    const char* label;
    std::string content;
    std::string sign_file;
    Names texts;
  } cases[] = {
      {"field error", "TO: a\n", "", {kFieldError}},
      {"missing signature",
       "TO: a\nSUB: s\n",
       folder_ + "/missing",
       {kSignUnopenable}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string mail = Write("mail.txt", c.content);
    OpenFileReporter reporter(mail);
    SetReporter(&reporter);
    MailData data;
    ReadMailFile(mail, c.sign_file, data);
    SetReporter(&reporter_);
    EXPECT_EQ(reporter.texts, c.texts);
    // A vector<bool> built from a size holds that many false values, one for each expected text.
    EXPECT_EQ(reporter.open_at_report, std::vector<bool>(c.texts.size()));
  }

  // A FIFO signature: its writer's open returns once ReadMailFile has opened
  // the signature, and looks then whether the mail file is still open.
  const std::string mail = Write("mail.txt", "TO: a\nSUB: s\nbody\n");
  const std::string fifo = folder_ + "/sign.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Starts as true so that the test fails if the writer thread does not get to look.
  bool mail_open = true;
  MailData data;
  {
    PipeWriter writer(
        [&] {
          int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
          mail_open = IsOpenHere(mail);
          return fd;
        },
        "-- \nsigned\n");
    EXPECT_EQ(ReadMailFile(mail, fifo, data), 0);
  }
  EXPECT_FALSE(mail_open);
  EXPECT_EQ(data.SignText, "-- \rsigned\r");
}

// Pieces are split off while text is left. "a;" leaves nothing after the separator and gives one
// name, but "a; " leaves a space, which trims to an empty name. Blank names are kept here,
// although a mail file that holds only such pieces is a field error. Only spaces are trimmed, so
// tabs stay, and new names go after those already in the list.
TEST(AddRecipientsTest, SplitsAndTrims) {
  struct {
    std::string list;
    Names expected;
  } cases[] = {
      {"a;;b", {"a", "", "b"}},
      {"a; ", {"a", ""}},
      {"a;", {"a"}},
      {"", {}},
      {" ", {""}},
      {";", {""}},
      {"  Tanaka Taro ;Suzuki  ", {"Tanaka Taro", "Suzuki"}},
      {"\t a\t", {"\t a\t"}},
      {"田中; 鈴木", {"田中", "鈴木"}},
  };
  for (const auto& c : cases) {
    MailData data;
    data.Recipients = {"first"};
    data.RecipientCount = 1;
    AddRecipients(c.list, data);
    Names expected = {"first"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(data.Recipients, expected) << "list '" << c.list << "'";
    EXPECT_EQ(data.RecipientCount, expected.size())
        << "list '" << c.list << "'";
  }
}

TEST(TakeTokenTest, SplitsAtFirstSeparator) {
  struct {
    std::string text;
    char separator;
    std::string token;
    std::string rest;
  } cases[] = {
      {"a;;b", ';', "a", ";b"},   {";b", ';', "", "b"},
      {"a; ", ';', "a", " "},     {"a;", ';', "a", ""},
      {"abc", ';', "abc", ""},    {"", ';', "", ""},
      {"aXbxc", 'x', "aXb", "c"}, {"a\0b;c"s, ';', "a\0b"s, "c"},
  };
  for (const auto& c : cases) {
    // The token is cut from the string in place, so each case works on a copy. Without a separator
    // the whole text is the token and the rest is empty, so "a" and "a;" give the same result.
    std::string text = c.text;
    EXPECT_EQ(TakeToken(text, c.separator), c.token)
        << "text '" << c.text << "'";
    EXPECT_EQ(text, c.rest) << "text '" << c.text << "'";
  }
}

// A file of the given size without writing its bytes (a hole).
std::string Sparse(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(ftruncate(fd, size), 0) << path;
  close(fd);
  return path;
}

// Files over their limit, and devices that never end, are refused with the
// limit named, after reading at most one byte past it.
TEST_F(MailFileTest, SizeLimits) {
  const std::string mail = Write("mail.txt", "TO: a\nSUB: s\nbody\n");
  // One byte past the limit: 256 x 1,048,576 + 1 = 268,435,457. For the signature, the table also
  // holds a file of exactly the limit, which is still accepted.
  const std::string big_mail =
      Sparse(folder_ + "/big.txt", (off_t{256} << 20) + 1);
  const std::string big_sign =
      Sparse(folder_ + "/big-sign.txt", (off_t{1} << 20) + 1);
  const std::string mail_limit =
      "を読めません: 大きすぎます (上限は 256 MiB です)";
  const std::string sign_limit =
      "を読めません: 大きすぎます (上限は 1 MiB です)";
  // /dev/zero has no size to look at beforehand, so the limit has to hold while reading. Over the
  // limit, a mail file gives -1, whereas a signature gives a report and 0.
  struct {
    const char* label;
    std::string mail_file, sign_file;
    int16_t result;
    Names texts, details;
  } cases[] = {
      {"mail file over 256 MiB",
       big_mail,
       "",
       -1,
       {kUnopenable},
       {big_mail + " " + mail_limit}},
      {"endless mail file",
       "/dev/zero",
       "",
       -1,
       {kUnopenable},
       {"/dev/zero " + mail_limit}},
      {"signature over 1 MiB",
       mail,
       big_sign,
       0,
       {kSignUnopenable},
       {big_sign + " " + sign_limit}},
      {"endless signature",
       mail,
       "/dev/zero",
       0,
       {kSignUnopenable},
       {"/dev/zero " + sign_limit}},
      {"signature of exactly 1 MiB",
       mail,
       Write("sign.txt", std::string(1 << 20, 'x')),
       0,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reporter_.texts.clear();
    reporter_.details.clear();
    MailData data;
    EXPECT_EQ(ReadMailFile(c.mail_file, c.sign_file, data), c.result);
    EXPECT_EQ(reporter_.texts, c.texts);
    EXPECT_EQ(reporter_.details, c.details);
  }
}

// Bytes that neither UTF-8 nor CP932 can read are named by line, on
// standard error, and the file is still sent.
TEST_F(MailFileTest, WarnsAboutUndecodableBytes) {
  const std::string mail = Write("mail.txt", "TO: a\nSUB: s\xFF\nok\n\xFE\n");
  std::string many;
  // Twelve bad lines are more than a warning lists: it names the first ten and counts the other
  // two.
  for (int i = 0; i < 12; ++i) many += "\xFF\n";
  const std::string sign = Write("sign.txt", many);
  const std::string clean = Write("clean.txt", "-- \n太郎\n");
  MailData data;
  EXPECT_EQ(ReadMailFile(mail, sign, data), 0);
  EXPECT_TRUE(reporter_.texts.empty());
  EXPECT_EQ(reporter_.warnings,
            (Names{"メールファイル " + mail +
                       " の 2、4 行目に文字として読めないバイトがあったため、"
                       "\uFFFD に置き換えました。",
                   "署名ファイル " + sign +
                       " の 1、2、3、4、5、6、7、8、9、10 行目 (ほか 2 行)"
                       "に文字として読めないバイトがあったため、\uFFFD "
                       "に置き換えました。"}));
  // A warning leaves no outcome behind, so the reading counts as a success.
  EXPECT_TRUE(ReportedOutcomes().empty());

  reporter_.warnings.clear();
  EXPECT_EQ(ReadMailFile(Write("jis.txt", "TO: a\nSUB: s\n"), clean, data), 0);
  EXPECT_TRUE(reporter_.warnings.empty());
}

// A file that cannot be opened is named with the reason on the report's
// second line, and a field error says which field is missing; the first
// lines stay the program's own.
TEST_F(MailFileTest, ReportsNameTheFileAndTheMissingField) {
  const std::string mail = Write("mail.txt", "TO: a@example.jp\nSUB: s\n");
  const std::string missing = folder_ + "/missing.txt";
  const struct {
    const char* label;
    std::string mail_file, sign_file;
    const char* text;
    // The detail depends on which field is missing. noto.txt has its TO: line only after SUB:,
    // where it is body text, so the recipient counts as missing.
    std::string detail;
  } cases[] = {
      {"no mail file", missing, "", kUnopenable,
       missing + " を読めません: No such file or directory"},
      {"a folder for the mail file", folder_, "", kUnopenable,
       folder_ + " を読めません: Is a directory"},
      {"no signature file", mail, missing, kSignUnopenable,
       missing + " を読めません: No such file or directory"},
      {"no SUB: line", Write("nosub.txt", "TO: a@example.jp\nbody\n"), "",
       kFieldError,
       "メールファイル " + folder_ +
           "/nosub.txt に「SUB:」の行 (件名) がありません。本文はその次の行"
           "からです。"},
      {"no recipient", Write("noto.txt", "SUB: s\nTO: a@example.jp\n"), "",
       kFieldError,
       "メールファイル " + folder_ +
           "/noto.txt の「SUB:」の行より前に、宛先を書いた「TO:」の行があり"
           "ません。"},
      {"neither", Write("empty.txt", ""), "", kFieldError,
       "メールファイル " + folder_ +
           "/empty.txt に「SUB:」の行 (件名) も、宛先を書いた「TO:」の行も"
           "ありません。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reporter_.texts.clear();
    reporter_.details.clear();
    MailData data;
    ReadMailFile(c.mail_file, c.sign_file, data);
    EXPECT_EQ(reporter_.texts, Names{c.text});
    EXPECT_EQ(reporter_.details, Names{c.detail});
  }
}

}  // namespace
}  // namespace tavrin
