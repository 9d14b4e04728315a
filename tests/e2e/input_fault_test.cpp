// The tavrin binary on inputs that are broken, hostile or endless: mail
// profiles that exist but cannot be used, files that never end, bytes that
// neither UTF-8 nor CP932 can read, empty and unsendable recipients, control
// characters aimed at the terminal, and a standard error nobody reads. Each
// case checks the exit status, standard error and what was delivered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/encode.h"
#include "tests/support/proxy_trap.h"
#include "tests/support/test_smtp_server.h"
#include "tests/support/text.h"

extern char** environ;

namespace tavrin::testing {
namespace {

const std::string kTavrin = TAVRIN_BINARY_DIR "/tavrin";
const std::string kRecordSendmail =
    TAVRIN_SOURCE_DIR "/tests/fixtures/sendmail/record.sh";
const std::string kSignOnFailed = "Tavrin: ログオンに失敗しました: ";
const std::string kMailFileUnopenable =
    "Tavrin: メールファイルが開けません。\n";

// Every run is killed after this long, so a hang fails the test.
constexpr int kRunLimitSeconds = 60;

class InputFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kTavrin.c_str(), X_OK), 0) << kTavrin << " not built";
    folders_ = MakeTavrinFolders("input_fault");
    ASSERT_FALSE(folders_.folder.empty());
    profile_ = folders_.config + "/tavrin/mailprofile.ini";
    mail_ = folders_.folder + "/mail.txt";
    WriteFile(mail_, "TO: a@example.jp; b@example.jp\nSUB: 件名\n本文です。\n");
  }

  // [Mail] with a fixed sender, then extra lines.
  void WriteProfile(const std::string& extra) {
    WriteFile(profile_, "[Mail]\nfrom=山田 太郎 <taro@example.jp>\n" + extra);
  }

  // SMTP to the test server on port as taro, whose password the command
  // gives.
  void WriteSmtpProfile(int port, const std::string& password_command) {
    WriteProfile(
        "transport=smtp\n[SMTP]\nurl=smtp://127.0.0.1:" + std::to_string(port) +
        "\nallow_plaintext=1\nuser=taro\npassword_command=" + password_command +
        "\n");
  }

  ProcessResult Run(std::vector<std::string> words,
                    const std::vector<std::string>& extra_env = {}) {
    return RunTavrin(folders_, std::move(words), extra_env, "C.UTF-8",
                     kRunLimitSeconds);
  }

  // The environment RunTavrin gives the binary, for runs through another
  // program (a shell, unshare).
  std::vector<std::string> Environment() const {
    std::vector<std::string> env = {
        "HOME=" + folders_.home, "XDG_CONFIG_HOME=" + folders_.config,
        "XDG_DATA_HOME=" + folders_.data, "LANG=C.UTF-8", "PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) {
        env.push_back(std::string(name) + "=" + value);
      }
    }
    return env;
  }

  std::vector<std::string> Delivered() const {
    return FilesIn(folders_.outbox + "/new");
  }

  TavrinFolders folders_;
  std::string profile_, mail_;
};

// ---------------------------------------------------------------------------
// The mail profile.

// A profile that exists but cannot be used fails sign-on (69) naming the
// file, and the line and the name where there is one; nothing lands in the
// outbox. Only a missing profile means the defaults.
TEST_F(InputFaultTest, ProfileThatCannotBeUsedFailsSignOn) {
  const std::string utf16 =
      "\xFF\xFE" + Encode("[Mail]\ntransport=smtp\n", "UTF-16LE");
  struct {
    const char* label;
    std::string bytes;  // the profile's content
    const char* kind;   // "folder", "fifo", "dangling" instead of bytes
    int status;
    std::vector<std::string> mentions;
  } cases[] = {
      {"missing (control)", "", "missing", 0, {}},
      // The mark is skipped and the profile read: the SMTP transport it
      // chooses then wants its url (the sender is given, so that a host
      // without a mail domain does not fail the sign-on first).
      {"UTF-8 byte order mark",
       "\xEF\xBB\xBF[Mail]\r\ntransport=smtp\r\nfrom=taro@example.jp\r\n",
       "",
       69,
       {"[SMTP] url が設定されていません"}},
      {"UTF-16", utf16, "", 69, {profile_, "UTF-16"}},
      {"typo trasnport=",
       "[Mail]\ntrasnport=smtp\n",
       "",
       69,
       {profile_ + " の 2 行目", "trasnport"}},
      {"no [Mail] line",
       "transport=smtp\n",
       "",
       69,
       {profile_ + " の 1 行目", "キー transport"}},
      {"unknown section",
       "[Mail]\ntransport=outbox\n[Sendmial]\nprogram=/bin/true\n",
       "",
       69,
       {profile_ + " の 3 行目", "[Sendmial]"}},
      {"a folder", "", "folder", 69, {profile_, "Is a directory"}},
      {"a FIFO", "", "fifo", 69, {profile_, "普通のファイルではありません"}},
      {"a dangling symbolic link",
       "",
       "dangling",
       69,
       {profile_, "シンボリックリンクの指す先がありません"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
    std::filesystem::remove_all(folders_.data + "/tavrin", ignored);
    const std::string kind = c.kind;
    if (kind == "folder") {
      ASSERT_EQ(mkdir(profile_.c_str(), 0700), 0);
    } else if (kind == "fifo") {
      ASSERT_EQ(mkfifo(profile_.c_str(), 0600), 0);
    } else if (kind == "dangling") {
      ASSERT_EQ(symlink("nowhere.ini", profile_.c_str()), 0);
    } else if (kind != "missing") {
      WriteFile(profile_, c.bytes);
    }
    ProcessResult r = Run({mail_});
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_TRUE(r.err.starts_with(kSignOnFailed)) << r.err;
      EXPECT_TRUE(Delivered().empty());
    } else {
      EXPECT_EQ(WithoutStoredNotice(r.err), "");
      EXPECT_EQ(Delivered().size(), 1u);
    }
    for (const std::string& mention : c.mentions) {
      EXPECT_TRUE(Contains(r.err, mention)) << mention << "\n" << r.err;
    }
  }
}

// A profile that the user cannot read (mode 0000) fails sign-on too. A user
// other than root meets the mode as it is; root is run in a user namespace
// without a mapping, where it loses its override, and the case is skipped
// only where no such namespace can be made.
TEST_F(InputFaultTest, UnreadableProfileFailsSignOn) {
  WriteProfile("transport=smtp\n");
  ASSERT_EQ(chmod(profile_.c_str(), 0), 0);
  std::vector<std::string> argv = {kTavrin, mail_};
  if (getuid() == 0) {
    argv.insert(argv.begin(), {"/usr/bin/unshare", "--user", "--"});
  }
  ProcessResult r = RunProcess(argv, Environment(), "", kRunLimitSeconds);
  if (getuid() == 0 && r.status != 69 && Contains(r.err, "unshare")) {
    GTEST_SKIP() << "no user namespace here: " << r.err;
  }
  EXPECT_EQ(r.status, 69) << r.err;
  EXPECT_TRUE(r.err.starts_with(kSignOnFailed)) << r.err;
  EXPECT_TRUE(Contains(r.err, profile_ + " を読めません: Permission denied"))
      << r.err;
  EXPECT_TRUE(Delivered().empty());
}

// ---------------------------------------------------------------------------
// Endless and oversized input.

TEST_F(InputFaultTest, EndlessInputStopsAtTheLimit) {
  const std::string limit = "を読めません: 大きすぎます (上限は 256 MiB です)";
  struct {
    const char* label;
    std::vector<std::string> argv;
    std::string err;
  } cases[] = {
      {"tavrin /dev/zero",
       {kTavrin, "/dev/zero"},
       kMailFileUnopenable + "  /dev/zero " + limit + "\n"},
      // The shell's own text, no mail text in it: yes feeds the pipe until
      // tavrin stops reading.
      {"yes | tavrin /dev/stdin",
       {"/bin/sh", "-c", "yes 2>/dev/null | \"$0\" /dev/stdin", kTavrin},
       kMailFileUnopenable + "  /dev/stdin " + limit + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProcessResult r = RunProcess(c.argv, Environment(), "", kRunLimitSeconds);
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.status, 66) << r.err;
    EXPECT_EQ(WithoutStoredNotice(r.err), c.err);
  }
  EXPECT_TRUE(Delivered().empty());
}

TEST_F(InputFaultTest, SignatureAndAddressBookLimits) {
  // An endless signature: the mail goes out without it (74).
  ProcessResult sign = Run({mail_, "/s=/dev/zero"});
  EXPECT_EQ(sign.status, 74) << sign.err;
  EXPECT_EQ(WithoutStoredNotice(sign.err),
            "Tavrin: 署名ファイルが開けません。\n  /dev/zero を読めません: "
            "大きすぎます (上限は 1 MiB です)\n");
  EXPECT_EQ(Delivered().size(), 1u);

  // An address book that is a FIFO nobody writes to, or that is too large,
  // fails sign-on at once instead of hanging it.
  const std::string fifo = folders_.folder + "/book.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = folders_.folder + "/big.vcf";
  int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, (off_t{64} << 20) + 1), 0);
  close(fd);
  struct {
    std::string book;
    std::string why;
  } books[] = {
      {fifo, "普通のファイルではありません (FIFO やデバイスは読みません)"},
      {big, "大きすぎます (上限は 64 MiB です)"},
      {"/dev/zero", "普通のファイルではありません"},
  };
  for (const auto& b : books) {
    SCOPED_TRACE(b.book);
    WriteProfile("addressbook=" + b.book + "\n");
    ProcessResult r = Run({mail_});
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.status, 69) << r.err;
    EXPECT_TRUE(
        Contains(r.err, "アドレス帳 " + b.book + " を読めません: " + b.why))
        << r.err;
  }
  EXPECT_EQ(Delivered().size(), 1u);
}

// ---------------------------------------------------------------------------
// Undecodable bytes.

// Under a UTF-8 locale one bad byte does not turn a CP932 file into
// mojibake: the subject arrives as written, the bad byte alone is replaced,
// and standard error names its line; the run still succeeds.
TEST_F(InputFaultTest, OneBadByteIsReplacedAndNamed) {
  const std::string cp932_head =
      Encode("TO: a@example.jp\nSUB: お知らせ\n", "CP932");
  struct {
    const char* label;
    std::string bytes;
    std::string subject, body;  // the space after "SUB:" is the separator
    std::string warned_lines;   // empty: no warning
  } cases[] = {
      {"CP932 with a 0xFF", cp932_head + Encode("一行目\n", "CP932") + "\xFF\n",
       "お知らせ", "一行目\n\uFFFD\n", "4 行目"},
      {"CP932 whose last character is cut in half",
       cp932_head + Encode("了解", "CP932").substr(0, 3), "お知らせ",
       "了\uFFFD\n", "3 行目"},
      {"CP932 with a pasted UTF-8 line",
       cp932_head + "貼り付けた行\n" + Encode("三行目\n", "CP932"), "お知らせ",
       "貼り付けた行\n三行目\n", ""},
      {"UTF-8 with one bad byte",
       "TO: a@example.jp\nSUB: お知らせ\n明日の会議は十時からです。\n"
       "よろしく\x80お願いします。\n",
       "お知らせ", "明日の会議は十時からです。\nよろしく\uFFFDお願いします。\n",
       "4 行目"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ignored;
    std::filesystem::remove_all(folders_.data + "/tavrin", ignored);
    WriteFile(mail_, c.bytes);
    ProcessResult r = Run({mail_});
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.warned_lines.empty()) {
      EXPECT_EQ(WithoutStoredNotice(r.err), "");
    } else {
      EXPECT_EQ(WithoutStoredNotice(r.err),
                "Tavrin: メールファイル " + mail_ + " の " + c.warned_lines +
                    "に文字として読めないバイトがあったため、\uFFFD "
                    "に置き換えました。\n");
    }
    std::vector<std::string> files = Delivered();
    ASSERT_EQ(files.size(), 1u);
    ParsedMail mail = ParseMailFile(folders_.outbox + "/new/" + files[0]);
    ASSERT_EQ(mail.error, "");
    EXPECT_EQ(mail.subject, c.subject);
    EXPECT_EQ(mail.body, c.body);
  }
}

// ---------------------------------------------------------------------------
// Recipients.

// Empty pieces of the lists are no recipients: nothing is reported and
// everyone named gets the mail.
TEST_F(InputFaultTest, EmptyPiecesAreNoRecipients) {
  WriteFile(mail_,
            "TO: a@example.jp; \nTO:\nTO:  \nTO: ;b@example.jp;;\nSUB: s\n"
            "本文\n");
  for (const char* mode : {"/a", "/e"}) {
    SCOPED_TRACE(mode);
    std::error_code ignored;
    std::filesystem::remove_all(folders_.data + "/tavrin", ignored);
    ProcessResult r = Run({mail_, mode});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(WithoutStoredNotice(r.err), "");
    EXPECT_EQ(Delivered().size(), std::string(mode) == "/a" ? 1u : 2u);
  }
  // Nothing but empty pieces is no recipient at all.
  WriteFile(mail_, "TO: ; \nSUB: s\n本文\n");
  ProcessResult r = Run({mail_});
  EXPECT_EQ(r.status, 65) << r.err;
  EXPECT_EQ(WithoutStoredNotice(r.err),
            "Tavrin: フィールドエラー\n  メールファイル " + mail_ +
                " の「SUB:」の行より前に、宛先を書いた「TO:」の行がありませ"
                "ん。\n");
}

// In /a one address the sendmail program cannot be given ("-" first) is
// reported (67) and the others still get the message.
TEST_F(InputFaultTest, OneUnsendableAddressDoesNotStopTheOthers) {
  const std::string record = folders_.folder + "/record";
  WriteProfile("transport=sendmail\n[Sendmail]\nprogram=" + kRecordSendmail +
               "\n");
  WriteFile(mail_,
            "TO: a@example.jp; -oQ@example.jp; c@example.jp\nSUB: s\nb\n");
  ProcessResult r = Run({mail_, "/a"}, {"TAVRIN_TEST_RECORD=" + record});
  EXPECT_EQ(r.status, 67) << r.err;
  EXPECT_TRUE(Contains(r.err, "Tavrin: -oQ@example.jpのアドレスが不明です。"))
      << r.err;
  const std::string nul(1, '\0');
  const std::string args = ReadWholeFile(record);
  EXPECT_TRUE(
      Contains(args, "--" + nul + "a@example.jp" + nul + "c@example.jp" + nul))
      << args;
  EXPECT_FALSE(Contains(args, "-oQ"));
}

// ---------------------------------------------------------------------------
// The terminal and standard error.

// C1 controls (a CSI as U+009B, or as a raw byte) never reach the terminal.
TEST_F(InputFaultTest, ControlCharactersNeverReachTheTerminal) {
  WriteFile(mail_,
            "TO: evil\xC2\x9B"
            "2J; x\x1B[2J\nSUB: s\nb\n");
  ProcessResult r = Run({mail_});
  EXPECT_EQ(r.status, 67) << r.err;
  EXPECT_TRUE(Contains(r.err, "evil?2J")) << r.err;
  EXPECT_FALSE(Contains(r.err, "\xC2\x9B"));
  EXPECT_FALSE(Contains(r.err, "\x1B"));
}

// Runs tavrin with words and a standard error whose reader is already gone,
// and returns its wait status.
int RunWithClosedStderr(const std::vector<std::string>& words,
                        const std::vector<std::string>& env) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<std::string> argv_text = words;
  argv_text.insert(argv_text.begin(), kTavrin);
  std::vector<char*> argv, envp;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kTavrin.c_str(), &actions, nullptr, argv.data(),
                       envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// `tavrin /nonexistent 2>&1 | true` under pipefail: a reader that went away
// must not turn 66 into death by SIGPIPE (141).
TEST_F(InputFaultTest, ClosedStandardErrorKeepsTheExitStatus) {
  // This process may ignore SIGPIPE; the child must start with it at its
  // default, as from a shell.
  struct sigaction old_action, default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &default_action, &old_action);
  int status = RunWithClosedStderr({"/nonexistent"}, Environment());
  sigaction(SIGPIPE, &old_action, nullptr);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 66);

  ProcessResult r =
      RunProcess({"/bin/bash", "-c",
                  "set -o pipefail; \"$0\" /nonexistent 2>&1 | true", kTavrin},
                 Environment(), "", kRunLimitSeconds);
  EXPECT_EQ(r.status, 66);
}

// "tavrin a.txt /": a last word of "/" alone adds no field, so this sends.
TEST_F(InputFaultTest, TrailingSlashIsASend) {
  ProcessResult r = Run({mail_, "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(WithoutStoredNotice(r.err), "");
  EXPECT_EQ(Delivered().size(), 1u);
}

// Proxy variables in the environment never divert SMTP: with every one of
// them pointing at a listener on 127.0.0.1, the password and the message
// still go straight to the server, and the listener is never connected to.
TEST_F(InputFaultTest, ProxyVariablesAreNeverUsedForSmtp) {
  ProxyTrap trap;
  ASSERT_GT(trap.port(), 0);
  TestSmtpServer server;
  ASSERT_TRUE(server.Start({"--auth-user", "taro", "--auth-password", "pw"}))
      << server.error();
  WriteSmtpProfile(server.port(), "echo pw");
  ProcessResult r = Run({mail_}, trap.Environment());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.Messages().size(), 1u);
  EXPECT_EQ(trap.Connections(), 0);
}

// The mail file is used where it lies (mapped), so a program that changes
// it during the run changes what would be sent: cut short (the bytes are
// gone) or rewritten in place, large or small, the run ends with the mail
// file's message and status 66, and no message made of a half-read or
// half-rewritten file reaches the server. The change happens at sign-on,
// in the credential command, before the message is composed.
TEST_F(InputFaultTest, MailFileChangedDuringTheRunSendsNothing) {
  std::string large = "TO: a@example.jp\nSUB: 件名\n";
  for (int i = 0; i < 100000; ++i) large += "本文の行です。 line of the body\n";
  const std::string small = "TO: a@example.jp\nSUB: 件名\n短い本文です。\n";
  const std::string quoted = "'" + mail_ + "'";
  const struct {
    const char* label;
    const std::string& mail;
    std::string change;
  } cases[] = {
      {"large, cut short", large, "truncate -s 40 " + quoted},
      {"large, rewritten in place", large,
       "printf XXXX | dd of=" + quoted + " bs=1 seek=5000 conv=notrunc"},
      {"small, rewritten in place", small,
       "printf XXXX | dd of=" + quoted + " bs=1 seek=40 conv=notrunc"},
      {"small, cut short", small, "truncate -s 30 " + quoted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(mail_, c.mail);
    TestSmtpServer server;
    ASSERT_TRUE(server.Start({"--auth-user", "taro", "--auth-password", "pw"}))
        << server.error();
    WriteSmtpProfile(server.port(), c.change + " 2>/dev/null && echo pw");
    ProcessResult r = Run({mail_});
    EXPECT_EQ(r.status, 66) << r.err;
    EXPECT_TRUE(Contains(r.err, kMailFileUnopenable)) << r.err;
    EXPECT_TRUE(Contains(r.err, "送信中に書き換えられました")) << r.err;
    EXPECT_EQ(server.Messages().size(), 0u);
  }
  // Unchanged, the same file goes out.
  WriteFile(mail_, small);
  TestSmtpServer server;
  ASSERT_TRUE(server.Start({"--auth-user", "taro", "--auth-password", "pw"}))
      << server.error();
  WriteSmtpProfile(server.port(), "echo pw");
  ProcessResult r = Run({mail_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.Messages().size(), 1u);
}

}  // namespace
}  // namespace tavrin::testing
