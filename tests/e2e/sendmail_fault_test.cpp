// The tavrin binary and the sendmail-compatible program it starts, under
// faults: tavrin ended by a signal while msmtp relays to a server that
// stalls on purpose, the program running out of time (alone or with a
// helper it started), per-recipient failures, more recipients than one
// argument list holds, programs that cannot be started, and credential
// commands that misbehave. The server must get each message whole or not
// at all, and every message on standard error must say what is true.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/files.h"
#include "tests/support/test_smtp_server.h"
#include "tests/support/text.h"

extern char** environ;

namespace tavrin::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kTavrin = TAVRIN_BINARY_DIR "/tavrin";
const std::string kFixtures = TAVRIN_SOURCE_DIR "/tests/fixtures/sendmail/";
const std::string kSendFailed = "Tavrin: 送信中にエラーが発生しました: ";

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Reads lines from fd until one starts with one of prefixes or the time is
// up; returns that line, or an empty string.
std::string AwaitLine(int fd, std::string* pending,
                      const std::vector<std::string>& prefixes,
                      std::chrono::seconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  for (;;) {
    std::string::size_type end;
    while ((end = pending->find('\n')) != std::string::npos) {
      std::string line = pending->substr(0, end);
      pending->erase(0, end + 1);
      for (const std::string& p : prefixes) {
        if (line.rfind(p, 0) == 0) return line;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - Clock::now());
    if (left.count() <= 0) return std::string();
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return std::string();
    pending->append(buffer, static_cast<std::size_t>(n));
  }
}

// tests/tools/stalling_smtp_server.py: stalls inside the first message
// until Go().
class StallingServer {
 public:
  StallingServer() = default;
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;
  ~StallingServer() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // stall_after: bytes of message text before the stall; 0 stalls after
  // the final dot, before its reply.
  bool Start(long stall_after) {
    folder_ = MakeTempFolder("stalling-smtp");
    std::vector<std::string> args = {
        TAVRIN_PYTHON,
        TAVRIN_SOURCE_DIR "/tests/tools/stalling_smtp_server.py",
        "--dir",
        folder_ + "/m",
        "--stall-after",
        std::to_string(stall_after),
        "--lifetime",
        "90"};
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv = Pointers(args);
    int rc =
        posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    std::string line = Await({"PORT "}, std::chrono::seconds(20));
    port_ = line.empty() ? 0 : std::atoi(line.c_str() + 5);
    return port_ > 0;
  }

  std::string Await(const std::vector<std::string>& prefixes,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
    return AwaitLine(out_, &pending_, prefixes, limit);
  }
  void Go() {
    if (write(in_, "GO\n", 3) != 3) ADD_FAILURE() << "server gone";
  }
  int port() const { return port_; }
  std::vector<std::string> Messages() const {
    std::vector<std::string> texts;
    for (const std::string& name : FilesIn(folder_ + "/m")) {
      texts.push_back(folder_ + "/m/" + name);
    }
    return texts;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int port_ = 0;
  std::string folder_, pending_;
};

// The built tavrin, started without waiting for it.
class TavrinRun {
 public:
  TavrinRun(const TavrinFolders& folders, std::vector<std::string> words) {
    std::vector<std::string> env = {
        "HOME=" + folders.home, "XDG_CONFIG_HOME=" + folders.config,
        "XDG_DATA_HOME=" + folders.data, "LANG=C.UTF-8", "PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) {
        env.push_back(std::string(name) + "=" + value);
      }
    }
    words.insert(words.begin(), kTavrin);
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv = Pointers(words);
    std::vector<char*> envp = Pointers(env);
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(),
                    envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(err[1]);
    err_ = err[0];
    fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~TavrinRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) close(err_);
  }
  bool started() const { return pid_ > 0; }
  void Signal(int sig) { kill(pid_, sig); }

  // The exit status (128 + signal number for a signal), or -1 when it
  // still runs after limit (then it is killed).
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const Clock::time_point until = Clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= until) return -1;
      Collect(100);
    }
    pid_ = -1;
    Collect(0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& err() const { return err_text_; }

 private:
  void Collect(int ms) {
    pollfd p{err_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return;
    char buffer[4096];
    ssize_t n;
    while ((n = read(err_, buffer, sizeof buffer)) > 0) {
      err_text_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int err_ = -1;
  std::string err_text_;
};

class SendmailFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kTavrin.c_str(), X_OK), 0) << kTavrin << " not built";
    folders_ = MakeTavrinFolders("sendmail-fault");
    ASSERT_FALSE(folders_.folder.empty());
    mail_ = folders_.folder + "/mail.txt";
  }

  void WriteMail(const std::string& to, const std::string& body) {
    WriteFile(mail_, "TO: " + to + "\nSUB: 障害\n" + body);
  }
  // The queue is off: these cases look at what a failed hand-over reports
  // (75 and its message), not at the queue taking it over.
  void WriteProfile(const std::string& extra) {
    WriteFile(folders_.config + "/tavrin/mailprofile.ini",
              "[Mail]\nfrom=山田 太郎 <taro@example.jp>\n" + extra +
                  "[Queue]\nenabled=0\n");
  }
  void UseMsmtp(int port, int timeout_seconds) {
    const std::string rc = folders_.home + "/.msmtprc";
    WriteFile(rc,
              "defaults\nauth off\ntls off\nsyslog off\n\naccount default\n"
              "host 127.0.0.1\nport " +
                  std::to_string(port) + "\nfrom taro@example.jp\n");
    chmod(rc.c_str(), 0600);
    WriteProfile(
        "transport=sendmail\n[Sendmail]\nprogram=/usr/bin/msmtp\n"
        "timeout=" +
        std::to_string(timeout_seconds) + "\n");
  }
  ProcessResult Run(std::vector<std::string> words,
                    const std::vector<std::string>& env = {}) {
    return RunTavrin(folders_, std::move(words), env, "C.UTF-8", 60);
  }

  TavrinFolders folders_;
  std::string mail_;
};

// A large body of numbered lines, so a cut message cannot pass for whole.
std::string BigBody() {
  std::string body;
  for (int i = 0; body.size() < 4 * 1024 * 1024; ++i) {
    body += "本文の " + std::to_string(i) + " 行目です。\n";
  }
  return body;
}

// Every message the server stored is the whole mail.
void ExpectWhole(const StallingServer& server, const std::string& body) {
  for (const std::string& path : server.Messages()) {
    ParsedMail mail = ParseMailFile(path);
    EXPECT_EQ(mail.error, "") << path;
    EXPECT_TRUE(mail.body == body)
        << path << ": " << mail.body.size() << " bytes of " << body.size();
  }
}

// ---------------------------------------------------------------------------
// Whole or nothing.

// tavrin is ended by a signal while msmtp is stuck in the middle of the
// message (the server has stopped reading) or waits for the reply to the
// final dot. msmtp still has the whole message, so once the server goes
// on, it gets the whole mail; it never stores a cut one.
TEST_F(SendmailFaultTest, SignalToTavrinNeverCutsTheMail) {
  const std::string body = BigBody();
  const struct {
    const char* label;
    long stall_after;
    int signal;
  } cases[] = {
      {"SIGTERM mid-message", 1 << 20, SIGTERM},
      {"SIGINT mid-message", 1 << 20, SIGINT},
      {"SIGTERM before the final reply", 0, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StallingServer server;
    ASSERT_TRUE(server.Start(c.stall_after));
    WriteMail("a@example.jp", body);
    UseMsmtp(server.port(), 60);
    TavrinRun run(folders_, {mail_});
    ASSERT_TRUE(run.started());
    ASSERT_EQ(server.Await({"STALLED"}), "STALLED") << run.err();
    run.Signal(c.signal);
    EXPECT_EQ(run.Wait(), 128 + c.signal) << run.err();
    server.Go();
    EXPECT_EQ(server.Await({"STORED", "CUT"}).substr(0, 6), "STORED");
    EXPECT_EQ(server.Await({"CLOSED"}), "CLOSED");
    ASSERT_EQ(server.Messages().size(), 1u);
    ExpectWhole(server, body);
  }
}

// The program runs out of time: its group is ended at once, and the
// message says that the mail may have gone out, which is the truth when
// the server had the final dot already. The server has it whole or not
// at all.
TEST_F(SendmailFaultTest, TimeoutEndsTheProgramAndSaysTheMailMayHaveGone) {
  const std::string body = BigBody();
  const struct {
    const char* label;
    long stall_after;
    int stored;  // -1: either; what msmtp had written may still arrive
  } cases[] = {
      {"stalled mid-message", 1 << 20, -1},
      {"stalled before the final reply", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StallingServer server;
    ASSERT_TRUE(server.Start(c.stall_after));
    WriteMail("a@example.jp", body);
    UseMsmtp(server.port(), 2);
    TavrinRun run(folders_, {mail_});
    ASSERT_TRUE(run.started());
    ASSERT_EQ(server.Await({"STALLED"}), "STALLED") << run.err();
    EXPECT_EQ(run.Wait(), 75) << run.err();
    EXPECT_TRUE(Contains(run.err(), kSendFailed + " 32002\n")) << run.err();
    EXPECT_TRUE(Contains(run.err(),
                         "2 秒以内に応答しなかったので止めました。メールは送ら"
                         "れた可能性があります。"))
        << run.err();
    // msmtp was ended with its group before tavrin reported: the server
    // sees the connection end once it reads on.
    server.Go();
    EXPECT_EQ(server.Await({"CLOSED"}), "CLOSED");
    if (c.stored >= 0) {
      EXPECT_EQ(server.Messages().size(), static_cast<std::size_t>(c.stored));
    }
    EXPECT_LE(server.Messages().size(), 1u);
    ExpectWhole(server, body);
  }
}

// A program that leaves the message to a helper of its own and then hangs:
// on timeout the whole group ends, helper included, so nothing delivers
// the mail after tavrin has reported.
TEST_F(SendmailFaultTest, TimeoutEndsTheHelpersTheProgramStarted) {
  const std::string fifo = folders_.folder + "/helper-alive";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int alive = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(alive, 0);
  const std::string queued = folders_.folder + "/queued";
  WriteMail("a@example.jp", "本文\n");
  WriteProfile("transport=sendmail\n[Sendmail]\nprogram=" + kFixtures +
               "background_helper.sh\ntimeout=3\n");
  ProcessResult run =
      Run({mail_}, {"FAULT_FIFO=" + fifo, "FAULT_QUEUED=" + queued});
  EXPECT_EQ(run.status, 75) << run.err;
  EXPECT_TRUE(Contains(run.err, "止めました。")) << run.err;
  // The helper said it was there, and its end closes the FIFO.
  std::string pending;
  EXPECT_EQ(AwaitLine(alive, &pending, {"HELPER"}, std::chrono::seconds(10)),
            "HELPER");
  pollfd p{alive, POLLIN, 0};
  bool ended = false;
  for (const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
       !ended && Clock::now() < until;) {
    if (poll(&p, 1, 100) > 0) {
      char buffer[64];
      ended = (p.revents & POLLHUP) && read(alive, buffer, sizeof buffer) == 0;
    }
  }
  EXPECT_TRUE(ended) << "the helper outlived the timeout";
  close(alive);
  EXPECT_NE(access((queued + ".delivered").c_str(), F_OK), 0);
}

// ---------------------------------------------------------------------------
// Who did not get the mail.

// With /e, a failure names the recipient whose send failed, so the run's
// report says who lacks the mail while the others have it.
TEST_F(SendmailFaultTest, PerRecipientFailuresNameTheRecipient) {
  const std::string delivered = folders_.folder + "/delivered";
  ASSERT_EQ(mkdir(delivered.c_str(), 0700), 0);
  WriteMail("a@example.jp; b@example.jp; c@example.jp", "本文\n");
  WriteProfile("transport=sendmail\n[Sendmail]\nprogram=" + kFixtures +
               "defer_b.sh\n");
  ProcessResult run = Run({mail_, "/e"}, {"FAULT_DIR=" + delivered});
  EXPECT_EQ(run.status, 75) << run.err;
  EXPECT_TRUE(Contains(run.err, kSendFailed + " 75\n  宛先 b@example.jp: 451"))
      << run.err;
  EXPECT_EQ(FilesIn(delivered),
            (std::vector<std::string>{"a@example.jp", "c@example.jp"}));
}

// A full outbox fails each send of /e with the recipient named.
TEST_F(SendmailFaultTest, FullOutboxNamesEachRecipient) {
  const std::string outbox = folders_.folder + "/small";
  ASSERT_EQ(mkdir(outbox.c_str(), 0700), 0);
  // mode=0700: a tmpfs is world-writable (1777) by default, and the queue
  // refuses a folder others may write to.
  if (mount("tmpfs", outbox.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
            "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
  }
  for (const char* sub : {"/tmp", "/new", "/cur"}) {
    mkdir((outbox + sub).c_str(), 0700);
  }
  int fd = open((outbox + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
  const std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, "x", 1) == 1) {
  }
  close(fd);
  WriteMail("a@example.jp; b@example.jp", "本文\n");
  WriteProfile("[Outbox]\nfolder=" + outbox + "\n");
  ProcessResult run = Run({mail_, "/e"});
  umount2(outbox.c_str(), MNT_DETACH);
  EXPECT_EQ(run.status, 75) << run.err;
  for (const char* rcpt : {"a@example.jp", "b@example.jp"}) {
    EXPECT_TRUE(Contains(run.err, std::string("\n  宛先 ") + rcpt + ": "))
        << run.err;
  }
}

// ---------------------------------------------------------------------------
// The program and its exit status.

// 100,000 recipients do not fit one argument list: the program runs as
// often as needed, every run with the whole message, and every recipient
// is given exactly once.
TEST_F(SendmailFaultTest, RecipientsBeyondTheArgumentLimitAreSplit) {
  const std::string record = folders_.folder + "/record";
  ASSERT_EQ(mkdir(record.c_str(), 0700), 0);
  constexpr int kRecipients = 100000;
  std::string mail;
  for (int i = 0; i < kRecipients; ++i) {
    mail += (i % 100 == 0 ? "\nTO: " : "; ") + std::string("recipient-") +
            std::to_string(i) + "@example.jp";
  }
  WriteFile(mail_, mail.substr(1) + "\nSUB: 多数\n本文\n");
  WriteProfile("transport=sendmail\n[Sendmail]\nprogram=" + kFixtures +
               "count_runs.sh\n");
  ProcessResult run = Run({mail_, "/a"}, {"FAULT_DIR=" + record});
  EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
  std::vector<std::string> runs;
  std::string text = ReadWholeFile(record + "/runs");
  for (std::string::size_type at = 0, end;
       (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    runs.push_back(text.substr(at, end - at));
  }
  EXPECT_GE(runs.size(), 2u);
  int given = 0;
  for (const std::string& line : runs) {
    EXPECT_EQ(line.substr(0, line.find(' ')),
              runs.front().substr(0, runs.front().find(' ')));
    given += std::atoi(line.c_str() + line.find(' ') + 1);
  }
  EXPECT_EQ(given, kRecipients);
  std::string rcpts = ReadWholeFile(record + "/rcpts");
  std::vector<std::string> lines;
  for (std::string::size_type at = 0, end;
       (end = rcpts.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(rcpts.substr(at, end - at));
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(std::unique(lines.begin(), lines.end()) - lines.begin(),
            kRecipients);
}

// A program that execve cannot start fails the sign-on (69) with one
// message naming the key, never once for each send.
TEST_F(SendmailFaultTest, ProgramThatCannotStartFailsTheSignOn) {
  const char* programs[] = {"no_interpreter_line.sh", "missing_interpreter.sh"};
  for (const char* program : programs) {
    SCOPED_TRACE(program);
    WriteMail("a@example.jp; b@example.jp", "本文\n");
    WriteProfile("transport=sendmail\n[Sendmail]\nprogram=" + kFixtures +
                 program + "\n");
    ProcessResult run = Run({mail_, "/e"});
    EXPECT_EQ(run.status, 69) << run.err;
    EXPECT_TRUE(Contains(run.err, "Tavrin: ログオンに失敗しました: "))
        << run.err;
    EXPECT_TRUE(Contains(run.err, "[Sendmail] program=")) << run.err;
    EXPECT_FALSE(Contains(run.err, "送信中にエラー")) << run.err;
  }
}

// The program's exit status is read by sysexits.h.
TEST_F(SendmailFaultTest, ExitStatusMapsBySysexits) {
  const struct {
    int exit;
    int status;
  } cases[] = {
      {67, 67},  // EX_NOUSER: a refused recipient
      {68, 75},  // EX_NOHOST
      {69, 75},  // EX_UNAVAILABLE
      {74, 75},  // EX_IOERR
      {75, 75},  // EX_TEMPFAIL
      {70, 67},  // EX_SOFTWARE: a hard failure
      {1, 67},
  };
  WriteMail("a@example.jp", "本文\n");
  WriteProfile("transport=sendmail\n[Sendmail]\nprogram=" + kFixtures +
               "exit_status.sh\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit);
    ProcessResult run = Run({mail_}, {"FAULT_EXIT=" + std::to_string(c.exit)});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(Contains(run.err, kSendFailed + " " + std::to_string(c.exit) +
                                      "\n  宛先 a@example.jp: sendmail: "
                                      "ended with status"))
        << run.err;
  }
}

// ---------------------------------------------------------------------------
// Credential commands.

std::string SmtpWithPassword(int port, const std::string& command) {
  return "transport=smtp\n[SMTP]\nurl=smtp://127.0.0.1:" +
         std::to_string(port) +
         "\nallow_plaintext=1\nuser=taro\ntimeout=20\npassword_command=" +
         command + "\n";
}

// A password longer than 64 KiB is refused as too long at sign-on.
TEST_F(SendmailFaultTest, OverlongPasswordFailsTheSignOn) {
  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  WriteMail("a@example.jp", "本文\n");
  WriteProfile(SmtpWithPassword(server.port(),
                                "head -c 70000 /dev/zero | tr '\\000' a"));
  ProcessResult run = Run({mail_});
  EXPECT_EQ(run.status, 69) << run.err;
  EXPECT_TRUE(Contains(run.err,
                       "[SMTP] password_command のコマンドの出力が長すぎます "
                       "(64 KiB まで)。"))
      << run.err;
  EXPECT_FALSE(Contains(run.err, "aaaa")) << run.err;
  EXPECT_TRUE(server.Messages().empty());
}

// tavrin ended by a signal while its password command runs takes the
// command's whole group with it.
TEST_F(SendmailFaultTest, SignalToTavrinEndsThePasswordCommand) {
  const std::string fifo = folders_.folder + "/command-alive";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int alive = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(alive, 0);
  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  WriteMail("a@example.jp", "本文\n");
  WriteProfile(SmtpWithPassword(
      server.port(), "exec 3>" + fifo + "; echo STARTED >&3; sleep 600"));
  TavrinRun run(folders_, {mail_});
  ASSERT_TRUE(run.started());
  std::string pending;
  ASSERT_EQ(AwaitLine(alive, &pending, {"STARTED"}, std::chrono::seconds(20)),
            "STARTED");
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 128 + SIGTERM) << run.err();
  pollfd p{alive, POLLIN, 0};
  bool ended = false;
  for (const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
       !ended && Clock::now() < until;) {
    char buffer[64];
    if (poll(&p, 1, 100) > 0) {
      ended = (p.revents & POLLHUP) && read(alive, buffer, sizeof buffer) == 0;
    }
  }
  EXPECT_TRUE(ended) << "the password command outlived tavrin";
  close(alive);
}

}  // namespace
}  // namespace tavrin::testing
