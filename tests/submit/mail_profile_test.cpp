// Reading mailprofile.ini, and where it and the default outbox live.
#include "submit/mail_profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/files.h"
#include "tests/support/scoped_env.h"

namespace tavrin {
namespace {

using testing::ScopedEnv;

// A base folder from the environment counts only when it is an absolute path; otherwise the path
// is built under HOME.
TEST(MailProfileTest, PathsFollowXdgOnlyWhenAbsolute) {
  ScopedEnv home("HOME", "/home/taro");
  // The third row has a relative config folder and an empty data folder, and both must give the
  // same paths as the unset variables of the first row.
  struct {
    const char* config;
    const char* data;
    std::string profile;
    std::string outbox;
  } cases[] = {
      {nullptr, nullptr, "/home/taro/.config/tavrin/mailprofile.ini",
       "/home/taro/.local/share/tavrin/outbox"},
      {"/etc/xdg-c", "/srv/d", "/etc/xdg-c/tavrin/mailprofile.ini",
       "/srv/d/tavrin/outbox"},
      {"relative/c", "", "/home/taro/.config/tavrin/mailprofile.ini",
       "/home/taro/.local/share/tavrin/outbox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "(unset)");
    // The variables are set inside the loop so that they last for one row only; null stands for an
    // unset variable.
    ScopedEnv config("XDG_CONFIG_HOME", c.config);
    ScopedEnv data("XDG_DATA_HOME", c.data);
    EXPECT_EQ(MailProfilePath(), c.profile);
    EXPECT_EQ(DefaultOutboxFolder(), c.outbox);
  }
}

// The profile at path, which must be usable.
MailProfile Usable(const std::string& path) {
  // EXPECT is used because gtest's ASSERT macros return without a value, which a function
  // returning a MailProfile can't do.
  LoadedMailProfile loaded = LoadMailProfile(path);
  EXPECT_TRUE(loaded.ok()) << loaded.error().description;
  // After a failed load the caller gets a default profile, so profile() is never asked of a result
  // that holds an error. The test goes on, already marked as failed.
  return loaded.ok() ? loaded.profile() : MailProfile();
}

// The error of the profile at path, which must not be usable.
std::string ErrorOf(const std::string& path) {
  LoadedMailProfile loaded = LoadMailProfile(path);
  // A usable profile gives the empty string, so comparing with "" checks usability and prints the
  // error text when that check fails.
  return loaded.ok() ? std::string() : loaded.error().description;
}

// These values are the baseline for the tests below, which expect the same numbers for keys left
// empty or not written at all.
TEST(MailProfileTest, MissingFileGivesTheDefaults) {
  MailProfile p = Usable(testing::MakeTempFolder("profile") + "/none.ini");
  EXPECT_EQ(p.transport, TransportKind::kOutbox);
  EXPECT_EQ(p.transport_name, "outbox");
  EXPECT_EQ(p.from, "");
  EXPECT_EQ(p.addressbook, "");
  EXPECT_EQ(p.charset, "utf-8");
  // HOME is not fixed in this test, so the folder is compared with what the function returns and
  // not with a literal path.
  EXPECT_EQ(p.outbox_folder, DefaultOutboxFolder());
  EXPECT_EQ(p.sendmail.program, "/usr/sbin/sendmail");
  EXPECT_EQ(p.sendmail.timeout, 60);
  EXPECT_EQ(p.smtp.url, "");
  EXPECT_FALSE(p.smtp.allow_plaintext);
  EXPECT_EQ(p.smtp.timeout, 60);
  EXPECT_EQ(p.smtp.data_timeout, 600);
  EXPECT_EQ(p.smtp.max_recipients, 10000);
  EXPECT_EQ(p.smtp.window, 100);
  EXPECT_EQ(p.flush_connections, 6);
}

// The values with a known default differ from it here, such as a window of 7 against 100, so a key
// that was skipped would show. "[mail]" and "Transport = smtp" also check that the case of names
// and the blanks around "=" don't matter.
TEST(MailProfileTest, EveryKeyIsRead) {
  // The values that start with "~/" are expanded from HOME, so it needs a fixed value for the
  // expected paths.
  ScopedEnv home("HOME", "/home/taro");
  const std::string path = testing::MakeTempFolder("profile") + "/p.ini";
  testing::WriteFile(path,
                     "; comment\n"
                     "[mail]\n"
                     "; outbox | sendmail | smtp\n"
                     "Transport = smtp\n"
                     "from=山田 太郎 <taro@example.jp>\n"
                     "addressbook=~/contacts.vcf\n"
                     "charset=ISO-2022-JP\n"
                     "[Outbox]\n"
                     "folder=~/Maildir/outbox\n"
                     "[Sendmail]\n"
                     "program=~/bin/sendmail\n"
                     "timeout=15\n"
                     "[SMTP]\n"
                     "url=smtps://mail.example.jp:465\n"
                     "user=taro\n"
                     "password_command=~/bin/pass smtp\n"
                     "oauth2_token_command=oauth-token --user taro\n"
                     "ca_file=~/ca.pem\n"
                     "allow_plaintext=1\n"
                     "timeout=30\n"
                     "data_timeout=900\n"
                     "max_recipients=25\n"
                     "window=7\n"
                     "connections=12\n"
                     "[Queue]\n"
                     "enabled=no\n"
                     "lifetime=12h\n");
  MailProfile p = Usable(path);
  EXPECT_EQ(p.transport_name, "smtp");
  EXPECT_EQ(p.from, "山田 太郎 <taro@example.jp>");
  EXPECT_EQ(p.addressbook, "/home/taro/contacts.vcf");
  // The charset keeps the spelling of the file; it is not turned to lower case.
  EXPECT_EQ(p.charset, "ISO-2022-JP");
  EXPECT_EQ(p.outbox_folder, "/home/taro/Maildir/outbox");
  EXPECT_EQ(p.sendmail.program, "/home/taro/bin/sendmail");
  EXPECT_EQ(p.sendmail.timeout, 15);
  EXPECT_EQ(p.smtp.url, "smtps://mail.example.jp:465");
  EXPECT_EQ(p.smtp.user, "taro");
  // Only the leading "~/" of the command is replaced; the argument after it stays as written.
  EXPECT_EQ(p.smtp.password_command, "/home/taro/bin/pass smtp");
  EXPECT_EQ(p.smtp.oauth2_token_command, "oauth-token --user taro");
  EXPECT_EQ(p.smtp.ca_file, "/home/taro/ca.pem");
  EXPECT_TRUE(p.smtp.allow_plaintext);
  EXPECT_EQ(p.smtp.timeout, 30);
  EXPECT_EQ(p.smtp.data_timeout, 900);
  EXPECT_EQ(p.smtp.max_recipients, 25);
  EXPECT_EQ(p.smtp.window, 7);
  // The connections key stands in [SMTP], but its value is kept in the profile itself and not in
  // the smtp part.
  EXPECT_EQ(p.flush_connections, 12);
  EXPECT_FALSE(p.queue.enabled);
  // A lifetime is held in seconds: 12h becomes 43200.
  EXPECT_EQ(p.queue.lifetime, 12 * 3600);
}

// A key with nothing after "=" acts like a key that is absent, and is not an error, unlike a wrong
// value.
TEST(MailProfileTest, EmptyValuesMeanTheDefault) {
  const std::string path = testing::MakeTempFolder("profile") + "/p.ini";
  testing::WriteFile(path,
                     "[Mail]\ntransport=\ncharset=\n"
                     "addressbook=not~/expanded\n"
                     "[Sendmail]\ntimeout=\n"
                     "[SMTP]\ntimeout=\ndata_timeout=\nmax_recipients=\n"
                     "window=\n"
                     "allow_plaintext=\n[Queue]\nenabled=\nlifetime=\n");
  MailProfile p = Usable(path);
  EXPECT_EQ(p.transport_name, "outbox");
  EXPECT_EQ(p.charset, "utf-8");
  // The tilde is expanded only at the start of a value; here it comes after "not" and is left
  // alone.
  EXPECT_EQ(p.addressbook, "not~/expanded");
  EXPECT_EQ(p.sendmail.timeout, 60);
  EXPECT_EQ(p.smtp.timeout, 60);
  EXPECT_EQ(p.smtp.data_timeout, 600);
  EXPECT_EQ(p.smtp.max_recipients, 10000);
  EXPECT_EQ(p.smtp.window, 100);
  EXPECT_FALSE(p.smtp.allow_plaintext);
  EXPECT_TRUE(p.queue.enabled);
  EXPECT_EQ(p.queue.lifetime, 5 * 86400);
}

// Flags, durations and counts as people write them.
TEST(MailProfileTest, ValuesAreReadInEveryFormTheyTake) {
  const std::string folder = testing::MakeTempFolder("profile");
  // Each row sets one key, yet all four results are compared, so a row also shows that the other
  // three keep their defaults.
  const struct {
    const char* lines;
    bool enabled, plaintext;
    // In seconds. A bare number counts days here, so 3 gives 259200, while a bare timeout such as
    // 15 counts seconds.
    long lifetime;
    int timeout;
  } cases[] = {
      {"[Queue]\nenabled=yes\n", true, false, 5 * 86400, 60},
      {"[Queue]\nenabled=TRUE\n", true, false, 5 * 86400, 60},
      {"[Queue]\nenabled=On\n", true, false, 5 * 86400, 60},
      {"[Queue]\nenabled=1\n", true, false, 5 * 86400, 60},
      {"[Queue]\nenabled=No\n", false, false, 5 * 86400, 60},
      {"[Queue]\nenabled=false\n", false, false, 5 * 86400, 60},
      {"[Queue]\nenabled=OFF\n", false, false, 5 * 86400, 60},
      {"[Queue]\nenabled=0\n", false, false, 5 * 86400, 60},
      {"[SMTP]\nallow_plaintext=yes\n", true, true, 5 * 86400, 60},
      {"[Queue]\nlifetime=90m\n", true, false, 90 * 60, 60},
      {"[Queue]\nlifetime=12h\n", true, false, 12 * 3600, 60},
      {"[Queue]\nlifetime=5d\n", true, false, 5 * 86400, 60},
      {"[Queue]\nlifetime=1w\n", true, false, 7 * 86400, 60},
      {"[Queue]\nlifetime=2W\n", true, false, 14 * 86400, 60},
      {"[Queue]\nlifetime=3\n", true, false, 3 * 86400, 60},
      {"[Queue]\nlifetime=3600s\n", true, false, 3600, 60},
      {"[SMTP]\ntimeout=90s\n", true, false, 5 * 86400, 90},
      {"[SMTP]\ntimeout=2m\n", true, false, 5 * 86400, 120},
      {"[SMTP]\ntimeout=15\n", true, false, 5 * 86400, 15},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    // Each row gets a file of its own, so nothing from an earlier row can be read.
    const std::string path = folder + "/p" + std::to_string(n++) + ".ini";
    testing::WriteFile(path, c.lines);
    MailProfile p = Usable(path);
    EXPECT_EQ(p.queue.enabled, c.enabled);
    EXPECT_EQ(p.smtp.allow_plaintext, c.plaintext);
    EXPECT_EQ(p.queue.lifetime, c.lifetime);
    EXPECT_EQ(p.smtp.timeout, c.timeout);
  }
}

// A value its key does not take is never read as the default: the error
// names the file, the line and the key, and what to write instead.
TEST(MailProfileTest, AValueItsKeyDoesNotTakeIsAnError) {
  const std::string folder = testing::MakeTempFolder("profile");
  // The rows with ";" after a value show that a comment can't share a line with a key: the whole
  // "1 ; on" is taken as the value and refused. Others sit just outside a range, such as 1001 for
  // a window that goes from 1 to 1000, or use a unit the key doesn't take: days suit a lifetime
  // but not a timeout.
  const struct {
    const char* lines;
    std::size_t line;
    const char* says;  // after "の N 行目: "
  } errors[] = {
      {"[Mail]\ntransport=outbox ; x\n", 2,
       "[Mail] transport=outbox ; x は使えません。outbox、sendmail、smtp "
       "のどれかを書いてください。"},
      {"[Mail]\ncharset=utf-8 ; none\n", 2,
       "[Mail] charset=utf-8 ; none は使えません。utf-8、iso-2022-jp、auto "
       "のどれかを書いてください。"},
      {"[Queue]\nenabled=maybe\n", 2,
       "[Queue] enabled=maybe は使えません。1 か 0 を書いてください"},
      {"[Queue]\nenabled=1 ; on\n", 2, "[Queue] enabled=1 ; on は使えません。"},
      {"[SMTP]\nurl=x\nallow_plaintext=2\n", 3,
       "[SMTP] allow_plaintext=2 は使えません。"},
      {"[Queue]\nlifetime=5 days\n", 2,
       "[Queue] lifetime=5 days は使えません。期間を数と単位で書いてください "
       "(90m、12h、5d、1w"},
      {"[Queue]\nlifetime=1y\n", 2, "[Queue] lifetime=1y は使えません。"},
      {"[Queue]\nlifetime=0d\n", 2, "[Queue] lifetime=0d は使えません。"},
      {"[Queue]\nlifetime=99999w\n", 2,
       "[Queue] lifetime=99999w は使えません。"},
      {"[Sendmail]\ntimeout=abc\n", 2,
       "[Sendmail] timeout=abc は使えません。秒数を書いてください"},
      {"[Sendmail]\ntimeout=0\n", 2, "[Sendmail] timeout=0 は使えません。"},
      {"[SMTP]\ntimeout=-5\n", 2, "[SMTP] timeout=-5 は使えません。"},
      {"[SMTP]\ntimeout=2d\n", 2, "[SMTP] timeout=2d は使えません。"},
      {"[SMTP]\nmax_recipients=0\n", 2,
       "[SMTP] max_recipients=0 は使えません。1 から 100000 までの数を書いて"
       "ください。"},
      {"[SMTP]\nmax_recipients=ten\n", 2,
       "[SMTP] max_recipients=ten は使えません。"},
      {"[SMTP]\nmax_recipients=10x\n", 2,
       "[SMTP] max_recipients=10x は使えません。"},
      {"[SMTP]\nwindow=0\n", 2,
       "[SMTP] window=0 は使えません。1 から 1000 までの数を書いてください。"},
      {"[SMTP]\nwindow=-1\n", 2, "[SMTP] window=-1 は使えません。"},
      {"[SMTP]\nwindow=1001\n", 2, "[SMTP] window=1001 は使えません。"},
      {"[SMTP]\nwindow=many\n", 2, "[SMTP] window=many は使えません。"},
      {"[SMTP]\nconnections=0\n", 2,
       "[SMTP] connections=0 は使えません。1 から 20 "
       "までの数を書いてください。"},
      {"[SMTP]\nconnections=21\n", 2, "[SMTP] connections=21 は使えません。"},
  };
  int n = 0;
  for (const auto& c : errors) {
    SCOPED_TRACE(c.lines);
    const std::string path = folder + "/e" + std::to_string(n++) + ".ini";
    testing::WriteFile(path, c.lines);
    LoadedMailProfile loaded = LoadMailProfile(path);
    // The checks below read error(), which needs a failed load, so the test stops here if the load
    // succeeded.
    ASSERT_FALSE(loaded.ok());
    const std::string head = "メールプロファイル " + path + " の " +
                             std::to_string(c.line) + " 行目: ";
    // rfind with position 0 can match only at the very start, so this is a prefix test. A row may
    // therefore give just the first part of the message, and the rest is not compared.
    EXPECT_EQ(loaded.error().description.rfind(head + c.says, 0), 0u)
        << loaded.error().description;
    // The line and path are also kept as fields of their own, so a caller doesn't have to take
    // them out of the text.
    EXPECT_EQ(loaded.error().line, c.line);
    EXPECT_EQ(loaded.error().path, path);
  }
}

// A profile that exists but cannot be used must not leave the defaults (the
// outbox) in place as if nothing were wrong: each case names the file and,
// where there is one, the line and the name.
TEST(MailProfileTest, ProfileThatCannotBeUsedIsAnError) {
  const std::string folder = testing::MakeTempFolder("profile");
  struct {
    const char* label;
    // A std::string, as the UTF-16 rows contain NUL bytes. They are built with an explicit length,
    // for a plain literal would end at the first NUL: 2 bytes of mark and 7 characters of 2 bytes
    // make 16.
    std::string bytes;
    std::string error;  // after "メールプロファイル PATH "; empty: usable
    // Compared only when the load succeeds, so it has no effect in a row that expects an error.
    std::string transport;
  } cases[] = {
      {"plain", "[Mail]\ntransport=smtp\n", "", "smtp"},
      {"byte order mark", "\xEF\xBB\xBF[Mail]\r\ntransport=smtp\r\n", "",
       "smtp"},
      {"comments and blank lines",
       "; c\n# c\n\n[Mail]\n  ; c\ntransport=smtp\n", "", "smtp"},
      {"empty file", "", "", "outbox"},
      {"typo in a key", "[Mail]\ntrasnport=smtp\n",
       "の 2 行目: [Mail] のキー trasnport はありません。[Mail] "
       "に書けるキーは transport、from、addressbook、charset です。",
       "outbox"},
      {"key in the wrong section", "[SMTP]\ntransport=smtp\n",
       "の 2 行目: [SMTP] のキー transport はありません。[SMTP] "
       "に書けるキーは url、user、password_command、oauth2_token_command、"
       "ca_file、allow_plaintext、timeout、data_timeout、max_"
       "recipients、window、connections "
       "です。",
       "outbox"},
      {"no [Mail] line", "transport=smtp\n",
       "の 1 行目: キー transport がセクションの見出しより前に"
       "あります。その前に [Mail] などの見出しの行を書いてください。",
       "outbox"},
      {"unknown section", "[Mail]\ntransport=smtp\n[Smtp ]\nurl=x\n[Mial]\n",
       "の 5 行目: セクション [Mial] はありません。使えるセクションは "
       "[Mail]、[Outbox]、[Sendmail]、[SMTP]、[Queue] です。",
       "outbox"},
      {"line without =", "[Mail]\ntransport smtp\n",
       "の 2 行目: 「transport smtp」は「キー=値」の行でも"
       "「[セクション]」の見出しでもありません。",
       "outbox"},
      {"second [Mail]", "[Mail]\nfrom=a@example.jp\n[mail]\ntransport=smtp\n",
       "の 3 行目: セクション [mail] が 2 度目です。1 つにまとめてください。",
       "outbox"},
      {"second key", "[Mail]\ntransport=outbox\nTransport=smtp\n",
       "の 3 行目: [Mail] のキー Transport が 2 度目です。1 つにしてください。",
       "outbox"},
      {"UTF-16LE with its mark",
       std::string("\xFF\xFE[\0M\0a\0i\0l\0]\0\n\0", 16),
       "は UTF-16 で保存されているため読めません。UTF-8 で保存し直して"
       "ください。",
       "outbox"},
      {"UTF-16BE without a mark", std::string("\0[\0M\0a\0i\0l\0]\0\n", 14),
       "は UTF-16 で保存されているため読めません。UTF-8 で保存し直して"
       "ください。",
       "outbox"},
      {"a control character in the name",
       "[Mail]\ntr\x1b"
       "ansport=smtp\n",
       "の 2 行目: [Mail] のキー tr?ansport はありません。[Mail] "
       "に書けるキーは transport、from、addressbook、charset です。",
       "outbox"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = folder + "/p" + std::to_string(n++) + ".ini";
    testing::WriteFile(path, c.bytes);
    LoadedMailProfile loaded = LoadMailProfile(path);
    // Both sides are empty when a profile is usable and expected to be. One comparison thus
    // catches a missing error, an unexpected one and a wrong text.
    EXPECT_EQ(
        loaded.ok() ? "" : loaded.error().description,
        c.error.empty() ? "" : "メールプロファイル " + path + " " + c.error);
    if (loaded.ok()) {
      EXPECT_EQ(loaded.profile().transport_name, c.transport);
    }
  }
}

// A file that is absent, even along with its folder, is a normal state and gives the defaults.
// Anything that is present at the path but can't be read as a profile has to be reported.
TEST(MailProfileTest, OnlyAMissingFileMeansTheDefaults) {
  const std::string folder = testing::MakeTempFolder("profile");
  const std::string fifo = folder + "/fifo.ini";
  // Nothing ever opens the other end for writing, so a loader that opened the FIFO in blocking
  // mode would hang this test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string dangling = folder + "/dangling.ini";
  // Opening a dangling link fails with ENOENT, just as for a missing file, so the loader must tell
  // the two apart to avoid falling back to the defaults.
  ASSERT_EQ(symlink("nowhere.ini", dangling.c_str()), 0);
  const std::string big = folder + "/big.ini";
  // This makes 70008 bytes, above the limit of 65536. The content is only a heading and one long
  // comment line, so the size is the one reason to refuse it.
  testing::WriteFile(big, "[Mail]\n" + std::string(70000, ';') + "\n");
  struct {
    std::string path;
    std::string error;  // empty: the defaults without an error
  } cases[] = {
      {folder + "/none.ini", ""},
      {folder + "/no/such/folder.ini", ""},
      {folder, "を読めません: Is a directory。"},
      // A FIFO is refused at once, not waited on.
      {fifo,
       "を読めません: 普通のファイルではありません (FIFO "
       "やデバイスは読みません)。"},
      {dangling, "を読めません: シンボリックリンクの指す先がありません。"},
      {big, "を読めません: 大きすぎます (上限は 64 KiB です)。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LoadedMailProfile loaded = LoadMailProfile(c.path);
    EXPECT_EQ(
        loaded.ok() ? "" : loaded.error().description,
        c.error.empty() ? "" : "メールプロファイル " + c.path + " " + c.error);
    if (loaded.ok()) {
      EXPECT_EQ(loaded.profile().transport_name, "outbox");
    }
  }
}

// Loads the example from the source tree, so a key renamed in the loader but not in the example
// fails here.
TEST(MailProfileTest, TheExampleProfileIsUsable) {
  EXPECT_EQ(
      ErrorOf(std::string(TAVRIN_SOURCE_DIR) + "/examples/mailprofile.ini"),
      "");
}

}  // namespace
}  // namespace tavrin
