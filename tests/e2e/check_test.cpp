// tavrin --check end to end: the aiosmtpd server plain, with STARTTLS and
// with AUTH, the raw server refusing, msmtp and a missing sendmail program,
// the outbox writable and not, with and without the flush units enabled.
// Nothing may reach a server as a message.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "submit/queue/queue_schedule.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/files.h"
#include "tests/support/raw_smtp_server.h"
#include "tests/support/test_smtp_server.h"
#include "tests/support/text.h"

namespace tavrin::testing {
namespace {

// Runs the built binary with --check on profiles written for the case and compares its exit status
// and both output streams with tables of expected texts. Where a server is needed, a test starts
// it first, because its port goes into the profile's url; then it writes the profile, calls Check
// and hands the result to ExpectLines. Rows of one test share one set of folders, so a row sees
// what earlier rows left there unless the loop replaces it. The server tests also look at what the
// server recorded. The last test calls CrontabRunsFlush directly, with no process and no folders.
constexpr char kSignOnFailed[] = "ログオンに失敗しました: ";
// Distinctive enough that ordinary output would not contain it by chance, so finding it in a
// stream means the password was printed.
constexpr char kPassword[] = "kakushi-pw-42";

// GoogleTest builds a new fixture object for each test, so no profile, outbox or systemd link
// passes from one test to another.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_ = MakeTavrinFolders("check");
    ASSERT_FALSE(folders_.folder.empty());
  }

  // The text follows from= directly, so its first lines still belong to [Mail] until it opens a
  // section of its own: "transport=smtp\n[SMTP]\n..." sets transport in [Mail]. Each call replaces
  // the previous profile.
  void WriteProfile(const std::string& text) {
    ASSERT_TRUE(WriteFile(folders_.config + "/tavrin/mailprofile.ini",
                          "[Mail]\nfrom=山田 太郎 <taro@example.jp>\n" + text));
  }

  // Uses EXPECT, not ASSERT: GoogleTest's ASSERT macros return without a value and do not compile
  // in a function that returns one. The 60 seconds are well above the 5 and 10 second timeouts the
  // SMTP profiles set, so a silent server should end in the program's own error and not in a kill.
  ProcessResult Check() {
    ProcessResult run = RunTavrin(folders_, {"--check"}, {}, "C.UTF-8", 60);
    EXPECT_FALSE(run.killed) << "tavrin --check hung";
    // Whatever the server or the profile said, the password never shows.
    EXPECT_FALSE(Contains(run.out, kPassword)) << run.out;
    EXPECT_FALSE(Contains(run.err, kPassword)) << run.err;
    return run;
  }

  // The two lists are not treated alike when empty: an empty out_has demands nothing of standard
  // output, while an empty err_has demands that standard error is completely empty. A successful
  // row therefore also proves that no warning was printed.
  void ExpectLines(const char* row, const ProcessResult& run,
                   const std::vector<std::string>& out_has,
                   const std::vector<std::string>& err_has) {
    for (const std::string& text : out_has) {
      EXPECT_TRUE(Contains(run.out, text)) << row << ": " << text << "\n"
                                           << run.out;
    }
    for (const std::string& text : err_has) {
      EXPECT_TRUE(Contains(run.err, text)) << row << ": " << text << "\n"
                                           << run.err;
    }
    if (err_has.empty()) {
      EXPECT_EQ(run.err, "") << row;
    }
  }

  TavrinFolders folders_;
};

// One server setup with the profile that talks to it. The server's options and the profile's user
// and password are separate fields, so a row can make the two disagree.
struct SmtpRow {
  const char* label;
  std::vector<std::string> server;  // smtp_server.py options
  bool starttls;                    // allow_plaintext=0 and ca_file=
  std::string user, password;       // user= and the password command's
  int status;
  std::vector<std::string> out_has, err_has;
};

// The aiosmtpd server: signed on as a send would, with the session
// described, and not one message taken.
TEST_F(CheckTest, SmtpSignOnIsReportedAndSendsNothing) {
  // Checked before any path is built from it: with an empty folder name the certificate paths
  // would point at the root folder.
  ASSERT_FALSE(TestCertificates().empty());
  const std::string certs = TestCertificates();
  const std::vector<std::string> tls = {"--starttls", "--cert",
                                        certs + "/server.pem", "--key",
                                        certs + "/server.key"};
  // Both AUTH rows start the server with the same credentials; just the password in the profile
  // differs. The 535 in the last row is thus the server's answer to a wrong password and not to a
  // missing AUTH setup.
  std::vector<std::string> tls_auth = tls;
  for (const char* o : {"--auth-user", "taro", "--auth-password", kPassword}) {
    tls_auth.push_back(o);
  }
  const SmtpRow rows[] = {
      {"plain loopback",
       {},
       false,
       "",
       "",
       0,
       {"送信方法: smtp", "(暗号化なし)", "サーバーの拡張機能 (EHLO): ",
        "8BITMIME", "認証: なし", "ログオンに成功しました。",
        "送信箱に書き込めます。", "問題はありません"},
       {}},
      {"STARTTLS",
       tls,
       true,
       "",
       "",
       0,
       {"(STARTTLS)", "TLS: TLS1.",
        "証明書のサブジェクト: CN=tavrin test server", "証明書の発行者: CN=",
        "証明書の有効期限: 20", "STARTTLS", "ログオンに成功しました。"},
       {}},
      {"STARTTLS, AUTH with the right password",
       tls_auth,
       true,
       "taro",
       kPassword,
       0,
       {"TLS: TLS1.", "AUTH", "認証: PLAIN (ユーザー taro)",
        "ログオンに成功しました。"},
       {}},
      {"STARTTLS, AUTH with a wrong password",
       tls_auth,
       true,
       "taro",
       "wrong-pw",
       69,
       {"問題があります"},
       {kSignOnFailed, "535",
        "。mailprofile.ini の [SMTP] user= と、保存したパスワードを確かめて"
        "ください。メールプロファイル: "}},
  };
  for (const SmtpRow& row : rows) {
    SCOPED_TRACE(row.label);
    // A new server for each row, since the options differ and the message count at the end must
    // not include an earlier row's traffic.
    TestSmtpServer server;
    ASSERT_TRUE(server.Start(row.server)) << server.error();
    std::string smtp = "transport=smtp\n[SMTP]\nurl=smtp://127.0.0.1:" +
                       std::to_string(server.port()) + "\ntimeout=10\n";
    // The STARTTLS rows forbid plain text and name the test CA, so they can pass only over an
    // encrypted session whose certificate verifies. The plain row has to allow plain text
    // explicitly.
    smtp += row.starttls ? "allow_plaintext=0\nca_file=" + certs + "/ca.pem\n"
                         : "allow_plaintext=1\n";
    // Without a user the profile holds neither line, which is the case reported as 認証: なし. With
    // one, the password comes from the output of echo, so the run needs no terminal and no stored
    // password.
    if (!row.user.empty()) {
      smtp +=
          "user=" + row.user + "\npassword_command=echo " + row.password + "\n";
    }
    WriteProfile(smtp);
    ProcessResult run = Check();
    EXPECT_EQ(run.status, row.status) << row.label << "\n" << run.err;
    ExpectLines(row.label, run, row.out_has, row.err_has);
    // A failed sign-on must not print the success line as well, which the expected texts alone
    // would not notice.
    if (row.status != 0) {
      EXPECT_FALSE(Contains(run.out, "ログオンに成功しました")) << row.label;
    }
    EXPECT_EQ(server.Messages().size(), 0u) << row.label;
  }
}

// A server that refuses the session: the send's sign-on failure, and no
// MAIL or DATA in what the server got.
TEST_F(CheckTest, RefusingServerFailsTheSignOn) {
  RawSmtpServer raw;
  // The 554 is sent as the greeting, so the session is refused before the client has issued a
  // command.
  ASSERT_TRUE(raw.Start({"--greeting", "554 5.3.2 no service here"}))
      << raw.error();
  WriteProfile("transport=smtp\n[SMTP]\nurl=smtp://127.0.0.1:" +
               std::to_string(raw.port()) + "\nallow_plaintext=1\ntimeout=5\n");
  ProcessResult run = Check();
  EXPECT_EQ(run.status, 69) << run.err;
  ExpectLines("refusing server", run, {"送信方法: smtp"},
              {kSignOnFailed, "554", "。メールプロファイル: "});
  // Read after the run has ended, so the log covers the whole session.
  const std::string log = raw.Log();
  EXPECT_FALSE(Contains(log, "MAIL")) << log;
  EXPECT_FALSE(Contains(log, "DATA")) << log;
  EXPECT_EQ(raw.MessageCount(), 0u);
}

// smtps:// (TLS from the first byte) against the raw server: the session
// described with its certificate, and only sign-on commands in its log.
TEST_F(CheckTest, ImplicitTlsIsDescribedAndSendsNothing) {
  ASSERT_FALSE(TestCertificates().empty());
  const std::string certs = TestCertificates();
  RawSmtpServer raw;
  // The --pipelining option is there for the expected PIPELINING below: it shows that the reported
  // extensions come from this server's answer.
  ASSERT_TRUE(raw.Start({"--tls", "--cert", certs + "/server.pem", "--key",
                         certs + "/server.key", "--pipelining"}))
      << raw.error();
  WriteProfile("transport=smtp\n[SMTP]\nurl=smtps://127.0.0.1:" +
               std::to_string(raw.port()) + "\nca_file=" + certs +
               "/ca.pem\ntimeout=5\n");
  ProcessResult run = Check();
  EXPECT_EQ(run.status, 0) << run.err;
  ExpectLines("smtps", run,
              {"(TLS (smtps))", "TLS: TLS1.",
               "証明書のサブジェクト: CN=tavrin test server", "PIPELINING",
               "ログオンに成功しました。"},
              {});
  const std::string log = raw.Log();
  // EHLO and QUIT must be present, or the two checks after them would also pass on an empty log
  // from a session that never took place.
  EXPECT_TRUE(Contains(log, "EHLO")) << log;
  EXPECT_TRUE(Contains(log, "QUIT")) << log;
  EXPECT_FALSE(Contains(log, "MAIL")) << log;
  EXPECT_FALSE(Contains(log, "DATA")) << log;
  EXPECT_EQ(raw.MessageCount(), 0u);
}

// One value for program= under [Sendmail] and what the check must say about it.
struct SendmailRow {
  const char* label;
  std::string program;
  int status;
  std::vector<std::string> out_has, err_has;
};

// The first row needs msmtp installed at /usr/bin/msmtp on the machine that runs the tests. The
// second names a path inside the test's new folder, where nothing creates such a file.
TEST_F(CheckTest, SendmailProgramIsFoundAndRunnable) {
  const SendmailRow rows[] = {
      {"msmtp",
       "/usr/bin/msmtp",
       0,
       {"送信プログラム: /usr/bin/msmtp", "送信プログラムを実行できます。"},
       {}},
      {"missing program",
       folders_.folder + "/no-such-sendmail",
       69,
       {"問題があります"},
       {kSignOnFailed, "が見つかりません"}},
  };
  for (const SendmailRow& row : rows) {
    SCOPED_TRACE(row.label);
    WriteProfile("transport=sendmail\n[Sendmail]\nprogram=" + row.program +
                 "\n");
    ProcessResult run = Check();
    EXPECT_EQ(run.status, row.status) << row.label << "\n" << run.err;
    ExpectLines(row.label, run, row.out_has, row.err_has);
    // The program is only looked at: it never ran, so nothing was queued.
    EXPECT_TRUE(FilesIn(folders_.outbox + "/new").empty()) << row.label;
  }
}

// One outbox folder combined with a set of enabled flush units. The two are independent, so a row
// can enable a unit while the outbox lies somewhere other than the default folder.
struct OutboxRow {
  const char* label;
  std::string folder;                // [Outbox] folder=; empty: the default
  std::vector<std::string> enabled;  // units linked in default.target.wants
  bool needs_user;                   // permissions do not stop root
  int status;
  std::vector<std::string> out_has, err_has;
};

TEST_F(CheckTest, OutboxIsWritableAndItsDeliveryScheduled) {
  const std::string locked = folders_.folder + "/locked";
  // Mode 0500 lets the owner list and enter the folder but not create anything in it, so
  // locked/outbox cannot be made.
  ASSERT_EQ(::mkdir(locked.c_str(), 0500), 0);
  // A regular file used as a parent folder: a-file/outbox cannot be created by any user, root
  // included, which is why that row does not set needs_user.
  ASSERT_TRUE(WriteFile(folders_.folder + "/a-file", "x"));
  const OutboxRow rows[] = {
      {"writable, nothing scheduled",
       "",
       {},
       false,
       0,
       {"送信方法: outbox", "送信箱: " + folders_.outbox,
        "送信箱に書き込めます。", "配送の予定: ありません。",
        "systemctl --user enable --now tavrin-flush.path tavrin-flush.timer",
        "*/5 * * * * tavrin --flush --due"},
       {}},
      {"both units enabled",
       "",
       {"tavrin-flush.path", "tavrin-flush.timer"},
       false,
       0,
       {"送信箱に書き込めます。",
        "配送の予定: systemd のユーザーユニット tavrin-flush.path、"
        "tavrin-flush.timer が有効です。"},
       {}},
      {"the path unit alone",
       "",
       {"tavrin-flush.path"},
       false,
       0,
       {"ユーザーユニット tavrin-flush.path が有効です。"},
       {}},
      {"another folder, the path unit enabled",
       folders_.folder + "/other",
       {"tavrin-flush.path"},
       false,
       0,
       {"送信箱: " + folders_.folder + "/other",
        "systemctl --user edit tavrin-flush.path",
        "PathChanged= を " + folders_.folder + "/other/new"},
       {}},
      {"a file where the folder should be",
       folders_.folder + "/a-file/outbox",
       {},
       false,
       69,
       {"問題があります"},
       {kSignOnFailed, "送信箱のフォルダー"}},
      {"a read-only folder",
       locked + "/outbox",
       {},
       true,
       69,
       {},
       {kSignOnFailed, "送信箱のフォルダー"}},
  };
  for (const OutboxRow& row : rows) {
    SCOPED_TRACE(row.label);
    // Root bypasses permission bits, so the read-only row would succeed there and its expected 69
    // would be wrong.
    if (row.needs_user && geteuid() == 0) continue;  // root writes anyway
    const std::string wants =
        folders_.config + "/systemd/user/default.target.wants";
    // Clears the links of the row before. Otherwise "the path unit alone" would still find the
    // timer from "both units enabled", and symlink would fail because the name exists.
    std::filesystem::remove_all(folders_.config + "/systemd");
    std::filesystem::create_directories(wants);
    for (const std::string& unit : row.enabled) {
      const std::string file = folders_.config + "/systemd/user/" + unit;
      ASSERT_TRUE(WriteFile(file, "[Unit]\n"));
      // A link in default.target.wants is what systemctl enable leaves for a unit wanted by
      // default.target. Making it by hand needs no running systemd, and it lies under the test's
      // own XDG_CONFIG_HOME, so the developer's units are not touched.
      ASSERT_EQ(::symlink(file.c_str(), (wants + "/" + unit).c_str()), 0);
    }
    // An empty folder leaves out the whole [Outbox] section, so the row tests the built-in default
    // and not an empty folder= value.
    WriteProfile("transport=outbox\n" +
                 (row.folder.empty()
                      ? std::string()
                      : "[Outbox]\nfolder=" + row.folder + "\n"));
    ProcessResult run = Check();
    EXPECT_EQ(run.status, row.status) << row.label << "\n" << run.err;
    ExpectLines(row.label, run, row.out_has, row.err_has);
    // An outbox that cannot be used must end the check before it says anything about delivery,
    // since a schedule for it would mislead.
    if (row.status != 0) {
      EXPECT_FALSE(Contains(run.out, "配送の予定")) << row.label;
    }
  }
}

// One complete [Mail] section. Unlike the other tables, its rows bring their own from= or leave it
// out.
struct ProfileRow {
  const char* label;
  std::string profile;  // after "[Mail]\n"
  int status;
  std::vector<std::string> out_has, err_has;
};

// The profile's own values are checked first, as a send's sign-on checks
// them: a sender or an address book that cannot be used fails the check
// before any transport is tried.
TEST_F(CheckTest, ProfileValuesAreCheckedFirst) {
  // The book holds exactly one card with an address, which is the "(1 件)" the first row expects.
  ASSERT_TRUE(WriteFile(folders_.folder + "/book.vcf",
                        "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:花子\r\n"
                        "EMAIL:hanako@example.jp\r\nEND:VCARD\r\n"));
  const ProfileRow rows[] = {
      {"sender and address book",
       "from=山田 太郎 <taro@example.jp>\naddressbook=" + folders_.folder +
           "/book.vcf\ntransport=outbox\n",
       0,
       {"差出人: 山田 太郎 <taro@example.jp>",
        "アドレス帳: " + folders_.folder + "/book.vcf (1 件)"},
       {}},
      {"missing address book",
       "addressbook=" + folders_.folder + "/none.vcf\ntransport=outbox\n",
       69,
       {},
       {kSignOnFailed, "addressbook="}},
      {"bad sender",
       "from=not an address\ntransport=outbox\n",
       69,
       {},
       {kSignOnFailed, "[Mail] from="}},
  };
  for (const ProfileRow& row : rows) {
    SCOPED_TRACE(row.label);
    // Written directly and not through WriteProfile, which would put its valid from= ahead of the
    // row's own and spoil the bad sender case.
    ASSERT_TRUE(WriteFile(folders_.config + "/tavrin/mailprofile.ini",
                          "[Mail]\n" + row.profile));
    ProcessResult run = Check();
    EXPECT_EQ(run.status, row.status) << row.label << "\n" << run.err;
    ExpectLines(row.label, run, row.out_has, row.err_has);
    // Every row sets transport=outbox, and a successful check prints 送信箱:. Its absence shows that
    // the failure came before the transport was reached.
    if (row.status != 0) {
      EXPECT_FALSE(Contains(run.out, "送信箱:")) << row.label;
    }
  }
}

// A crontab listing as one string, possibly of several lines, and whether it counts as running the
// flush.
struct CrontabRow {
  const char* label;
  const char* crontab;
  bool runs_flush;
};

// The rows fix the matching rule from both sides: a path before tavrin is accepted, but notavrin
// is not, so a plain substring search would fail. The line must also carry --flush, must not be a
// comment even when indented, and may lack its final newline.
TEST(DeliveryScheduleTest, CrontabLinesThatRunTheFlush) {
  const CrontabRow rows[] = {
      {"the README's line", "*/5 * * * * tavrin --flush --due\n", true},
      {"a full path", "MAILTO=me\n*/5 * * * * /usr/bin/tavrin --flush\n", true},
      {"no newline at the end", "0 * * * * tavrin --flush", true},
      {"commented out", "# */5 * * * * tavrin --flush --due\n", false},
      {"indented comment", "   #*/5 * * * * tavrin --flush\n", false},
      {"another program", "*/5 * * * * notavrin --flush\n", false},
      {"the listing only", "*/5 * * * * tavrin --queue\n", false},
      {"empty", "", false},
  };
  for (const CrontabRow& row : rows) {
    EXPECT_EQ(CrontabRunsFlush(row.crontab), row.runs_flush) << row.label;
  }
}

}  // namespace
}  // namespace tavrin::testing
