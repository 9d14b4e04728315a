// The tavrin binary end to end: fixture mail files sent into a temporary
// outbox, each delivered message read back by Python's email package and
// compared with the input; exit statuses and standard-error texts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/files.h"
#include "tests/support/text.h"

namespace tavrin::testing {
namespace {

using namespace std::string_literals;

const std::string kTavrin = TAVRIN_BINARY_DIR "/tavrin";
const std::string kFixtures = TAVRIN_SOURCE_DIR "/tests/fixtures/e2e/";
const std::string kSendmailFixtures =
    TAVRIN_SOURCE_DIR "/tests/fixtures/sendmail/";

const std::string kBody =
    "皆様\n"
    "\n"
    "来週月曜日の午前十時から第二会議室で定例会議を行います。\n"
    ".\n"
    "..\n"
    "From the desk of 山田\n"
    "資料は当日配布します。①②\n"
    "よろしくお願いします。\n";
// The subject is the rest of the "SUB:" line as written, its space too;
// that space is the separator after "Subject:", so readers show the text
// without it.
const std::string kSubject = " 会議のお知らせ（第２回）①";
const std::string kSubjectShown = kSubject.substr(1);
const std::string kSignature = "--\n山田 太郎\ntaro@example.jp\n";

struct Expected {
  std::string name;
  std::string address;
};
const std::vector<Expected> kRecipients = {
    {"田中 一郎", "ichiro.tanaka@example.jp"},
    {"佐藤 健", "ken.sato@example.jp"},
    {"", "a@example.jp"},
};

bool LocaleExists(const std::string& name) {
  ProcessResult run = RunProcess({"/usr/bin/locale", "-a"}, {"LANG=C"});
  return run.out.find(name + "\n") != std::string::npos;
}

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kTavrin.c_str(), X_OK), 0) << kTavrin << " not built";
    folders_ = MakeTavrinFolders("e2e");
    ASSERT_FALSE(folders_.folder.empty());
    WriteProfile("");
  }

  // The profile every run uses: the fixture address book and a fixed sender,
  // plus extra lines (which may add sections).
  void WriteProfile(const std::string& extra) {
    WriteFile(folders_.config + "/tavrin/mailprofile.ini",
              "[Mail]\nfrom=山田 太郎 <taro@example.jp>\naddressbook=" +
                  kFixtures + "contacts.vcf\n" + extra);
  }

  ProcessResult Run(std::vector<std::string> words,
                    const std::string& lang = "C.UTF-8") {
    return RunTavrin(folders_, std::move(words), {}, lang);
  }

  std::vector<std::string> Delivered() {
    return FilesIn(folders_.outbox + "/new");
  }

  // Every delivered message, parsed, sorted by its first To address.
  std::vector<ParsedMail> DeliveredMail() {
    std::vector<ParsedMail> mails;
    for (const std::string& name : Delivered()) {
      mails.push_back(ParseMailFile(folders_.outbox + "/new/" + name));
    }
    std::sort(mails.begin(), mails.end(),
              [](const ParsedMail& a, const ParsedMail& b) {
                return a.to_addresses < b.to_addresses;
              });
    return mails;
  }

  void ClearOutbox() {
    for (const std::string& name : Delivered()) {
      unlink((folders_.outbox + "/new/" + name).c_str());
    }
  }

  TavrinFolders folders_;
};

void ExpectMail(const ParsedMail& mail, const std::string& body,
                const std::vector<Expected>& to) {
  EXPECT_EQ(mail.error, "");
  EXPECT_EQ(mail.subject, kSubjectShown);
  EXPECT_EQ(mail.body, body);
  EXPECT_EQ(mail.from_name, "山田 太郎");
  EXPECT_EQ(mail.from_address, "taro@example.jp");
  std::vector<std::string> names, addresses;
  for (const Expected& e : to) {
    names.push_back(e.name);
    addresses.push_back(e.address);
  }
  EXPECT_EQ(mail.to_names, names);
  EXPECT_EQ(mail.to_addresses, addresses);
}

TEST_F(E2eTest, SendsFixtureMailIntact) {
  struct {
    const char* file;
    std::vector<std::string> options;
    const char* lang;
    bool each;
    std::string body;
  } cases[] = {
      {"utf8.txt", {}, "C.UTF-8", false, kBody},
      {"sjis.txt", {}, "C.UTF-8", false, kBody},
      {"utf8.txt", {"/e"}, "C.UTF-8", true, kBody},
      {"sjis.txt", {"-e"}, "C.UTF-8", true, kBody},
      {"utf8.txt",
       {"/s=" + kFixtures + "sig.txt"},
       "C.UTF-8",
       false,
       kBody + kSignature},
      {"sjis.txt",
       {"/s=" + kFixtures + "sig.txt", "/e"},
       "C.UTF-8",
       true,
       kBody + kSignature},
      {"utf8.txt", {"/s"}, "C.UTF-8", false, kBody},
      {"utf8.txt", {}, "ja_JP.UTF-8", false, kBody},
  };
  for (const auto& c : cases) {
    std::string label = std::string(c.file) + " " + c.lang;
    for (const std::string& o : c.options) label += " " + o;
    SCOPED_TRACE(label);
    if (std::string(c.lang) == "ja_JP.UTF-8" && !LocaleExists("ja_JP.utf8")) {
      continue;  // the run under C.UTF-8 covers the same path
    }
    ClearOutbox();
    std::vector<std::string> words = {kFixtures + c.file};
    words.insert(words.end(), c.options.begin(), c.options.end());
    ProcessResult run = Run(words, c.lang);
    EXPECT_EQ(run.status, 0) << run.err;
    // The outbox says once that the messages wait there.
    bool stored = false;
    EXPECT_EQ(WithoutStoredNotice(run.err, &stored), "");
    EXPECT_TRUE(stored) << run.err;
    std::vector<ParsedMail> mails = DeliveredMail();
    if (c.each) {
      ASSERT_EQ(mails.size(), 3u);
      // Sorted by address: a@, ichiro.tanaka@, ken.sato@.
      ExpectMail(mails[0], c.body, {kRecipients[2]});
      ExpectMail(mails[1], c.body, {kRecipients[0]});
      ExpectMail(mails[2], c.body, {kRecipients[1]});
    } else {
      ASSERT_EQ(mails.size(), 1u);
      ExpectMail(mails[0], c.body, kRecipients);
    }
  }
}

TEST_F(E2eTest, ExitStatusesAndMessages) {
  const std::string folder_as_mail = folders_.folder;
  struct {
    const char* label;
    std::string profile_extra;
    std::vector<std::string> words;
    int status;
    std::vector<std::string> stderr_has;
    std::size_t delivered;
  } cases[] = {
      {"sent", "", {kFixtures + "utf8.txt"}, 0, {}, 1},
      {"missing mail file",
       "",
       {folders_.folder + "/missing.txt"},
       66,
       {"Tavrin: "},
       0},
      {"a folder as mail file", "", {folder_as_mail}, 66, {"Tavrin: "}, 0},
      {"no subject line", "", {kFixtures + "nosub.txt"}, 65, {"Tavrin: "}, 0},
      {"unknown transport",
       "transport=pigeon\n",
       {kFixtures + "utf8.txt"},
       69,
       {"Tavrin: ログオンに失敗しました: ", "pigeon"},
       0},
      {"unknown recipient",
       "",
       {kFixtures + "unknown.txt"},
       67,
       {"Tavrin: 山本のアドレスが不明です。"},
       0},
      {"missing signature file",
       "",
       {kFixtures + "utf8.txt", "/s=" + folders_.folder + "/no-sig.txt"},
       74,
       {"Tavrin: "},
       1},
      {"sendmail exits 75, queue off",
       "transport=sendmail\n[Sendmail]\nprogram=" + kSendmailFixtures +
           "tempfail.sh\n[Queue]\nenabled=0\n",
       {kFixtures + "utf8.txt"},
       75,
       {"Tavrin: 送信中にエラーが発生しました:  75", "キューに書き込めません"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ClearOutbox();
    WriteProfile(c.profile_extra);
    ProcessResult run = Run(c.words);
    EXPECT_FALSE(run.killed);
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const std::string& text : c.stderr_has) {
      EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
    }
    if (c.status == 0) {
      EXPECT_EQ(WithoutStoredNotice(run.err), "");
    }
    EXPECT_EQ(Delivered().size(), c.delivered);
  }
}

// Without a display the settings window cannot come: 78, one line that
// says so, and for a command line that was meant as a send a second line
// naming what was not understood and where to look.
TEST_F(E2eTest, SettingsModeWithoutADisplay) {
  const std::string settings = folders_.config + "/tavrin/sendmail.ini";
  const std::string first =
      "Tavrin: 設定画面を表示できません: ディスプレイに接続できません。\n";
  struct {
    const char* label;
    std::vector<std::string> words;
    std::string second;  // empty: no second line
  } cases[] = {
      {"no words", {}, ""},
      {"unknown option",
       {kFixtures + "utf8.txt", "/q"},
       "  「/q」は使えるオプションではありません (/s=署名ファイル、/s、/e、"
       "/a)。使い方は tavrin --help で表示できます。\n"},
      {"an option where the mail file goes",
       {"-e", kFixtures + "utf8.txt"},
       "  「-e」はメールファイルの名前ではなく、オプションとして読みました"
       " (メールファイルを先に書きます。「-」で始まる名前のファイルは ./-e"
       " と書きます)。使い方は tavrin --help で表示できます。\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProcessResult run = Run(c.words);
    EXPECT_FALSE(run.killed);
    EXPECT_EQ(run.status, 78) << run.err;
    EXPECT_EQ(run.err, first + c.second);
    EXPECT_NE(access(settings.c_str(), F_OK), 0) << "sendmail.ini written";
    EXPECT_TRUE(Delivered().empty());
  }
}

// The program's own words used wrongly are a usage error, with the usage,
// on any terminal or none.
TEST_F(E2eTest, OwnWordsUsedWronglyAreAUsageError) {
  struct {
    std::vector<std::string> words;
    const char* says;
  } cases[] = {
      {{"-h"}, "-h は使えません"},
      {{"--flush", "--now"},
       "「--now」は使えません。--flush のあとに書けるの"
       "は --due だけです。"},
      {{"--flush", "--due", "x"}, "「x」は使えません。"},
      {{"--queue", "--all"},
       "「--all」は使えません。--queue のあとには何も"
       "書けません。"},
      {{"--help", "me"}, "「me」は使えません。"},
      {{"--due"}, "--due は --flush のあとに書きます。"},
      {{"--retry"}, "--retry のあとにメールの ID か all を書きます"},
      {{"--drop"}, "--drop のあとにメールの ID を書きます"},
      {{"--drop", "a", "b"},
       "「b」は使えません。--drop のあとに書けるのはメールの ID ひとつだけ"
       "です。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : ""));
    ProcessResult run = Run(c.words);
    EXPECT_EQ(run.status, 64) << run.err;
    EXPECT_TRUE(run.err.starts_with(
        "Tavrin: コマンドラインが正しくありません: " + std::string(c.says)))
        << run.err;
    EXPECT_NE(run.err.find("Usage: tavrin MAILFILE"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// Control characters in the subject or the names never become a header
// line or a recipient of their own.
TEST_F(E2eTest, ControlCharactersNeverAddHeadersOrRecipients) {
  struct {
    const char* label;
    std::string mail;
  } cases[] = {
      {"NUL in the subject",
       "TO: a@example.jp\nSUB: 件名\0Bcc: evil@example.jp\n本文\n"s},
      {"escape and vertical tab in the subject",
       "TO: a@example.jp\nSUB: 件名\x0b\x1b[2JBcc: evil@example.jp\n本文\n"},
      {"NUL in a name",
       "TO: b@example.jp\0Bcc: evil@example.jp; a@example.jp\nSUB: s\n本文\n"s},
      {"control character in a name",
       "TO: 田中\x1b 一郎 <evil@example.jp>; a@example.jp\nSUB: s\n本文\n"},
      {"form feed in a name",
       "TO: x\x0c<evil@example.jp>; a@example.jp\nSUB: s\n本文\n"},
  };
  const std::vector<std::string> allowed = {
      "From",         "To",           "Subject",
      "Date",         "Message-Id",   "Message-ID",
      "MIME-Version", "Content-Type", "Content-Transfer-Encoding"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ClearOutbox();
    WriteFile(folders_.folder + "/ctl.txt", c.mail);
    ProcessResult run = Run({folders_.folder + "/ctl.txt"});
    EXPECT_FALSE(run.killed);
    EXPECT_TRUE(run.status == 0 || run.status == 67) << run.err;
    // a@example.jp gets the message whatever happens to the other names.
    EXPECT_EQ(Delivered().size(), 1u);
    for (const ParsedMail& mail : DeliveredMail()) {
      EXPECT_EQ(mail.error, "");
      for (const std::string& header : mail.headers) {
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), header),
                  allowed.end())
            << header;
      }
      EXPECT_EQ(mail.to_addresses, std::vector<std::string>{"a@example.jp"});
    }
    // The injected text may stay as words of the subject (plain ASCII
    // words are written plain), but nowhere else: not as a field of its
    // own, not in To, not in the body.
    for (const std::string& name : Delivered()) {
      const std::string raw = ReadWholeFile(folders_.outbox + "/new/" + name);
      bool in_subject = false;
      std::size_t start = 0;
      for (std::size_t end; (end = raw.find('\n', start)) != std::string::npos;
           start = end + 1) {
        const std::string line = raw.substr(start, end - start);
        if (line.empty()) break;
        if (line[0] != ' ' && line[0] != '\t') {
          in_subject = line.rfind("Subject:", 0) == 0;
        }
        EXPECT_TRUE(in_subject ||
                    line.find("evil@example.jp") == std::string::npos)
            << line;
      }
      EXPECT_EQ(raw.find("evil@example.jp", raw.find("\n\n")),
                std::string::npos);
    }
  }
}

TEST_F(E2eTest, LongLinesAndLargeBodiesArriveIntact) {
  std::string long_line;
  while (long_line.size() < (1u << 20)) long_line += "長い行のテキストabc ";
  std::string big_body;
  for (int i = 0; big_body.size() < 10u * (1u << 20); ++i) {
    big_body += std::to_string(i) + " 本文の行です。The quick brown fox.\n";
  }
  struct {
    const char* label;
    std::string body;
  } cases[] = {
      {"a 1 MB line", long_line + "\n"},
      {"a 10 MB body", big_body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ClearOutbox();
    WriteFile(folders_.folder + "/big.txt",
              "TO: a@example.jp\nSUB:" + kSubject + "\n" + c.body);
    ProcessResult run = Run({folders_.folder + "/big.txt"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<ParsedMail> mails = DeliveredMail();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].error, "");
    EXPECT_TRUE(testing::SameBytes(mails[0].body, c.body));
    // Every line of the delivered file fits the 998-octet limit; the file
    // has LF line ends, as Maildir files do.
    std::string raw = ReadWholeFile(folders_.outbox + "/new/" + Delivered()[0]);
    EXPECT_EQ(raw.find('\r'), std::string::npos);
    std::size_t start = 0, longest = 0, lines = 0;
    for (std::size_t end; (end = raw.find('\n', start)) != std::string::npos;
         start = end + 1) {
      longest = std::max(longest, end - start);
      ++lines;
    }
    EXPECT_GT(lines, 10u);
    EXPECT_LE(longest, 998u);
  }
}

// A listening Unix socket that never accepts and never answers: a display
// that takes a connection and then says nothing.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                  path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 8) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~SilentSocket() {
    if (fd_ >= 0) {
      close(fd_);
      unlink(path_.c_str());
    }
  }
  bool ok() const { return fd_ >= 0; }
  // Whether anyone connected: a connection waits in the backlog until it is
  // accepted.
  bool Connected() const {
    int peer = accept(fd_, nullptr, nullptr);
    if (peer < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    close(peer);
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// An X display number with no socket on this machine.
int FreeDisplayNumber() {
  mkdir("/tmp/.X11-unix", 01777);
  int n = 4200;
  while (access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0) {
    ++n;
  }
  return n;
}

// A successful send (one that went out: mail stored in the outbox to wait
// is told in a box) never opens a display connection, even with DISPLAY and
// WAYLAND_DISPLAY set; a failing one whose display takes the connection and
// then stays silent still reports on standard error and ends, instead of
// hanging in the display probe.
TEST_F(E2eTest, DisplaysAreLeftAloneAndASilentOneCannotHangTheRun) {
  const int n = FreeDisplayNumber();
  SilentSocket x("/tmp/.X11-unix/X" + std::to_string(n));
  SilentSocket wayland(folders_.folder + "/wayland-0");
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(wayland.ok());
  const std::vector<std::string> env = {
      "DISPLAY=:" + std::to_string(n),
      "WAYLAND_DISPLAY=" + folders_.folder + "/wayland-0"};

  WriteFile(folders_.folder + "/small.txt",
            "TO: a@example.jp\nSUB: 小さな\n本文\n");
  const std::string relay = folders_.folder + "/relay";
  ASSERT_EQ(mkdir(relay.c_str(), 0700), 0);
  WriteProfile("transport=sendmail\n[Sendmail]\nprogram=" + kSendmailFixtures +
               "count_runs.sh\n");
  std::vector<std::string> send_env = env;
  send_env.push_back("FAULT_DIR=" + relay);
  ProcessResult sent =
      RunTavrin(folders_, {folders_.folder + "/small.txt"}, send_env);
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(ReadWholeFile(relay + "/rcpts"), "a@example.jp\n");
  EXPECT_FALSE(x.Connected());
  EXPECT_FALSE(wayland.Connected());

  ProcessResult failed =
      RunTavrin(folders_, {folders_.folder + "/missing.txt"},
                {"DISPLAY=:" + std::to_string(n)}, "C.UTF-8", 30);
  EXPECT_FALSE(failed.killed) << "tavrin hung on a silent display";
  EXPECT_EQ(failed.status, 66);
  EXPECT_EQ(failed.err, "Tavrin: メールファイルが開けません。\n  " +
                            folders_.folder +
                            "/missing.txt を読めません: No such file or "
                            "directory\n");
}

TEST_F(E2eTest, BrokenOutboxFailsAndLeavesNothingInNew) {
  const std::string outbox = folders_.folder + "/broken";
  for (const char* sub : {"", "/new", "/cur"}) {
    mkdir((outbox + sub).c_str(), 0700);
  }
  WriteFile(outbox + "/tmp", "a regular file where tmp/ should be");
  WriteProfile("[Outbox]\nfolder=" + outbox + "\n");
  ProcessResult run = Run({kFixtures + "utf8.txt"});
  EXPECT_FALSE(run.killed);
  EXPECT_TRUE(run.status == 69 || run.status == 67 || run.status == 75)
      << run.status << " " << run.err;
  EXPECT_NE(run.err.find("Tavrin: "), std::string::npos);
  EXPECT_GT(run.err.size(), std::string("Tavrin: \n").size());
  EXPECT_TRUE(FilesIn(outbox + "/new").empty());

  // Read-only folders stop only a process without root's override.
  if (geteuid() == 0) return;
  const std::string read_only = folders_.folder + "/read-only";
  for (const char* sub : {"", "/new", "/cur", "/tmp"}) {
    mkdir((read_only + sub).c_str(), 0700);
  }
  for (const char* sub : {"/new", "/cur", "/tmp", ""}) {
    chmod((read_only + sub).c_str(), 0500);
  }
  WriteProfile("[Outbox]\nfolder=" + read_only + "\n");
  run = Run({kFixtures + "utf8.txt"});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("Tavrin: "), std::string::npos);
  EXPECT_TRUE(FilesIn(read_only + "/new").empty());
}

// examples/mailprofile.ini works when copied as it is: the example mail
// file goes into the outbox. Its optional lines work once uncommented, with
// the example address book where the profile looks for it.
TEST_F(E2eTest, TheExampleProfileWorksCopiedAsItIs) {
  const std::string examples = TAVRIN_SOURCE_DIR "/examples/";
  const std::string profile = ReadWholeFile(examples + "mailprofile.ini");
  ASSERT_FALSE(profile.empty());
  WriteFile(folders_.config + "/tavrin/mailprofile.ini", profile);
  ProcessResult run = Run({examples + "hello.txt", "/e"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Delivered().size(), 2u) << run.err;

  ClearOutbox();
  std::string enabled = profile;
  for (const char* line : {";from=", ";addressbook="}) {
    std::size_t at = enabled.find(std::string("\n") + line);
    ASSERT_NE(at, std::string::npos) << line;
    enabled.erase(at + 1, 1);
  }
  WriteFile(folders_.config + "/tavrin/mailprofile.ini", enabled);
  WriteFile(folders_.home + "/contacts.vcf",
            ReadWholeFile(examples + "contacts.vcf"));
  WriteFile(folders_.folder + "/tanaka.txt", "TO: 田中\nSUB: 例\n本文\n");
  run = Run({folders_.folder + "/tanaka.txt"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<ParsedMail> mails = DeliveredMail();
  ASSERT_EQ(mails.size(), 1u) << run.err;
  EXPECT_EQ(mails[0].from_address, "taro@example.jp");
  EXPECT_EQ(mails[0].to_addresses,
            std::vector<std::string>{"ichiro.tanaka@example.jp"});
}

// --help speaks Japanese under a Japanese locale for messages, English
// otherwise; LC_ALL before LC_MESSAGES before LANG.
TEST_F(E2eTest, HelpFollowsTheLocale) {
  struct {
    const char* lang;
    std::vector<std::string> env;
    const char* first_words;
  } cases[] = {
      {"C.UTF-8", {}, "Usage: tavrin "},
      {"ja_JP.UTF-8", {}, "使い方: tavrin "},
      {"C.UTF-8", {"LC_MESSAGES=ja_JP.UTF-8"}, "使い方: tavrin "},
      {"ja_JP.UTF-8", {"LC_ALL=C.UTF-8"}, "Usage: tavrin "},
      {"ja_JP.UTF-8", {"LC_MESSAGES=en_US.UTF-8"}, "Usage: tavrin "},
  };
  for (const auto& c : cases) {
    std::string label = std::string("LANG=") + c.lang;
    for (const std::string& e : c.env) label += " " + e;
    ProcessResult run = RunTavrin(folders_, {"--help"}, c.env, c.lang);
    EXPECT_EQ(run.status, 0) << label;
    EXPECT_EQ(run.err, "") << label;
    EXPECT_TRUE(run.out.starts_with(c.first_words)) << label << ": " << run.out;
  }
}

}  // namespace
}  // namespace tavrin::testing
