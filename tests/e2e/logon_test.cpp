// The built program signing on to the aiosmtpd test server (STARTTLS, one
// account, AUTH required) with user= and no password in its profile, with
// GNOME Keyring on a bus of the test's own: the keyring's password, the
// prompt on a terminal (a pty: echo off, asked again after a 535, saved
// once accepted, cancelled with Ctrl-D), and runs with no terminal and no
// display (as under cron or systemd), which never ask.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/test_keyring.h"
#include "tests/support/test_smtp_server.h"
#include "tests/support/text.h"

namespace tavrin::testing {
namespace {

constexpr char kRight[] = "r1ght-pw";
constexpr char kWrong[] = "wr0ng-pw";

// The program on a pseudo-terminal of its own, as its controlling terminal.
class PtyTavrin {
 public:
  PtyTavrin(const std::vector<std::string>& words,
            std::vector<std::string> env) {
    std::vector<std::string> args = {TAVRIN_BINARY_DIR "/tavrin"};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~PtyTavrin() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  bool started() const { return pid_ > 0; }
  const std::string& screen() const { return screen_; }

  // Reads what the program writes until screen() has text past what was
  // seen before (at most 20 s).
  bool WaitFor(const std::string& text) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (screen_.find(text, seen_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !ReadSome(200)) {
        if (std::chrono::steady_clock::now() > end) return false;
      }
    }
    seen_ = screen_.find(text, seen_) + text.size();
    return true;
  }

  // Whether the terminal's echo is off, waiting at most 5 s for it to be.
  bool EchoTurnsOff() const {
    for (int i = 0; i < 100; ++i) {
      struct termios t;
      if (tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool EchoIsOn() const {
    struct termios t;
    return tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

  void Type(const std::string& text) {
    ssize_t n = write(master_, text.data(), text.size());
    static_cast<void>(n);
  }

  // The exit status (at most 60 s), reading the rest of the screen.
  int Wait() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (status_ < 0 && std::chrono::steady_clock::now() < end) {
      ReadSome(100);
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ =
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    while (ReadSome(100)) {
    }
    return status_;
  }

 private:
  bool ReadSome(int ms) {
    pollfd ready{master_, POLLIN, 0};
    if (poll(&ready, 1, ms) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    screen_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
  std::string screen_;
  std::size_t seen_ = 0;
};

class LogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(TestCertificates().empty());
    ASSERT_TRUE(keyring_.Start()) << keyring_.error();
    folders_ = MakeTavrinFolders("logon");
    ASSERT_FALSE(folders_.folder.empty());
    mail_ = folders_.folder + "/mail.txt";
    WriteFile(mail_, "TO: hanako@example.jp\nSUB: ログオン\n本文\n");
    StartServer();
    WriteProfile("user=taro\n");
  }

  void StartServer() {
    const std::string certs = TestCertificates();
    ASSERT_TRUE(server_.Start({"--starttls", "--cert", certs + "/server.pem",
                               "--key", certs + "/server.key", "--auth-user",
                               "taro", "--auth-password", kRight}))
        << server_.error();
  }

  void WriteProfile(const std::string& smtp_lines) {
    WriteFile(folders_.config + "/tavrin/mailprofile.ini",
              "[Mail]\nfrom=山田 太郎 <taro@example.jp>\ntransport=smtp\n"
              "[SMTP]\nurl=smtp://127.0.0.1:" +
                  std::to_string(server_.port()) + "\nca_file=" +
                  TestCertificates() + "/ca.pem\ntimeout=10\n" + smtp_lines);
  }

  std::vector<std::string> Env(const std::string& bus) const {
    return TavrinEnvironment(folders_, {"DBUS_SESSION_BUS_ADDRESS=" + bus});
  }

  ProcessResult Run(std::vector<std::string> words, const std::string& bus) {
    return RunTavrin(folders_, std::move(words),
                     {"DBUS_SESSION_BUS_ADDRESS=" + bus});
  }

  std::size_t Waiting() const {
    return FilesIn(folders_.outbox + "/new").size();
  }

  TestKeyring keyring_;
  TestSmtpServer server_;
  TavrinFolders folders_;
  std::string mail_;
};

// With no terminal and no display nobody is asked: the sign-on says what
// to do, and only a locked keyring keeps the message in the queue.
TEST_F(LogonTest, WithNobodyToAskNothingWaitsForAPerson) {
  const struct {
    const char* label;
    const char* profile;
    bool stored, locked, no_service;
    int status;
    std::vector<std::string> says;
    std::size_t delivered, waiting;
  } cases[] = {
      {"stored in the keyring", "user=taro\n", true, false, false, 0, {}, 1, 0},
      {"nothing stored",
       "user=taro\n",
       false,
       false,
       false,
       69,
       {"ログオンに失敗しました: ", "ユーザー taro", "127.0.0.1",
        "secret-tool store", "password_command="},
       0,
       0},
      // Stored for a later flush, which a send counts as handed over.
      {"locked keyring: waits in the queue",
       "user=taro\n",
       true,
       true,
       false,
       0,
       {"送信箱", "ロック"},
       0,
       1},
      {"no Secret Service",
       "user=taro\n",
       false,
       false,
       true,
       69,
       {"ログオンに失敗しました: 鍵束 (Secret Service) を使えません",
        "password_command="},
       0,
       0},
      {"AUTH wanted, no user=",
       "",
       false,
       false,
       false,
       69,
       {"ログオンに失敗しました: ", "[SMTP] user=", "530"},
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestKeyring keyring;
    ASSERT_TRUE(keyring.Start()) << keyring.error();
    if (c.stored) {
      ASSERT_TRUE(keyring.Store("127.0.0.1", "taro", kRight));
    }
    if (c.locked) {
      ASSERT_TRUE(keyring.Lock());
    }
    server_.Stop();
    StartServer();
    WriteProfile(c.profile);
    const std::size_t before = Waiting();
    ProcessResult run = Run({mail_}, c.no_service ? "unix:path=/nonexistent/bus"
                                                  : keyring.address());
    EXPECT_FALSE(run.killed) << "tavrin waited";
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const std::string& part : c.says) {
      EXPECT_TRUE(Contains(run.err, part)) << part << "\n" << run.err;
    }
    EXPECT_EQ(server_.Messages().size(), c.delivered);
    EXPECT_EQ(Waiting() - before, c.waiting);
    EXPECT_FALSE(Contains(run.err, kRight));
  }
}

// A message left waiting by a locked keyring goes with the next flush that
// finds the password; a flush that finds the keyring still locked leaves
// it waiting.
TEST_F(LogonTest, AFlushSendsWhatALockedKeyringKeptWaiting) {
  ASSERT_TRUE(keyring_.Store("127.0.0.1", "taro", kRight));
  ASSERT_TRUE(keyring_.Lock());
  ProcessResult send = Run({mail_}, keyring_.address());
  ASSERT_EQ(send.status, 0) << send.err;
  ASSERT_EQ(Waiting(), 1u);
  ProcessResult locked = Run({"--flush"}, keyring_.address());
  EXPECT_EQ(locked.status, 75) << locked.err;
  EXPECT_EQ(Waiting(), 1u);
  TestKeyring open;
  ASSERT_TRUE(open.Start()) << open.error();
  ASSERT_TRUE(open.Store("127.0.0.1", "taro", kRight));
  ProcessResult flushed = Run({"--flush"}, open.address());
  EXPECT_EQ(flushed.status, 0) << flushed.err;
  EXPECT_EQ(Waiting(), 0u);
  EXPECT_EQ(server_.Messages().size(), 1u);
}

// On a terminal: asked without echo, asked again with the server's reason
// after a 535, and the password kept once the server took it.
TEST_F(LogonTest, OnATerminalThePasswordIsAskedWithoutEchoAndKept) {
  PtyTavrin run({mail_}, Env(keyring_.address()));
  ASSERT_TRUE(run.started());
  for (const char* typed : {kWrong, kRight}) {
    SCOPED_TRACE(typed);
    ASSERT_TRUE(run.WaitFor("パスワード: ")) << run.screen();
    EXPECT_TRUE(Contains(run.screen(), "サーバー 127.0.0.1 にユーザー taro"))
        << run.screen();
    ASSERT_TRUE(run.EchoTurnsOff());
    run.Type(std::string(typed) + "\n");
    // Ticked for the wrong one too: it must still never be stored.
    ASSERT_TRUE(run.WaitFor("パスワードを保存する (y/N): ")) << run.screen();
    EXPECT_TRUE(run.EchoIsOn());
    run.Type("y\n");
    if (typed == kWrong) {
      ASSERT_TRUE(run.WaitFor("535")) << run.screen();
    }
  }
  EXPECT_EQ(run.Wait(), 0) << run.screen();
  EXPECT_FALSE(Contains(run.screen(), kRight)) << run.screen();
  EXPECT_FALSE(Contains(run.screen(), kWrong)) << run.screen();
  EXPECT_EQ(server_.Messages().size(), 1u);
  EXPECT_EQ(keyring_.Lookup("127.0.0.1", "taro"), kRight);

  // The next run finds it there and asks nothing.
  PtyTavrin again({mail_}, Env(keyring_.address()));
  EXPECT_EQ(again.Wait(), 0) << again.screen();
  EXPECT_FALSE(Contains(again.screen(), "パスワード")) << again.screen();
  EXPECT_EQ(server_.Messages().size(), 2u);
}

TEST_F(LogonTest, OnATerminalEndingTheInputCancelsTheSignOn) {
  const struct {
    const char* label;
    std::vector<std::string> typed;  // one line each prompt
    std::string says;
  } cases[] = {
      {"Ctrl-D",
       {"\x04"},
       "ログオンに失敗しました: パスワードの入力が取り消されました"},
      {"three wrong", {kWrong, kWrong, kWrong}, "535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PtyTavrin run({mail_}, Env(keyring_.address()));
    ASSERT_TRUE(run.started());
    for (const std::string& line : c.typed) {
      ASSERT_TRUE(run.WaitFor("パスワード: ")) << run.screen();
      ASSERT_TRUE(run.EchoTurnsOff());
      run.Type(line == "\x04" ? line : line + "\n");
      if (line != "\x04") {
        ASSERT_TRUE(run.WaitFor("パスワードを保存する")) << run.screen();
        run.Type("n\n");
      }
    }
    EXPECT_EQ(run.Wait(), 69) << run.screen();
    EXPECT_TRUE(Contains(run.screen(), c.says)) << run.screen();
    EXPECT_TRUE(server_.Messages().empty());
    EXPECT_EQ(keyring_.Lookup("127.0.0.1", "taro"), "");
  }
}

}  // namespace
}  // namespace tavrin::testing
