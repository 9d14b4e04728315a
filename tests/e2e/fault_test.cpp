// The tavrin binary under faults of its surroundings: full and read-only
// file systems (small tmpfs mounts made by the test), a signature file that
// is gone when it is read, sendmail programs that die or give up, and SMTP
// servers that die, refuse, stall or answer nonsense. Every case checks the
// exit status, the text on standard error and what was left on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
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

#include "settings/settings_file.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/files.h"
#include "tests/support/raw_smtp_server.h"
#include "tests/support/test_smtp_server.h"
#include "tests/support/text.h"
#include "tests/support/tmpfs_mount.h"

extern char** environ;

namespace tavrin::testing {
namespace {

const std::string kTavrin = TAVRIN_BINARY_DIR "/tavrin";
const std::string kSendmailFixtures =
    TAVRIN_SOURCE_DIR "/tests/fixtures/sendmail/";
const std::string kE2eFixtures = TAVRIN_SOURCE_DIR "/tests/fixtures/e2e/";

const std::string kBody = "障害のテストです。\n二行目。\n";
const std::string kSendFailed = "Tavrin: 送信中にエラーが発生しました: ";
const std::string kSignOnFailed = "Tavrin: ログオンに失敗しました: ";
const std::string kSignatureUnopenable = "Tavrin: 署名ファイルが開けません。\n";

// Every run of the binary is killed after this long, so a hang fails the
// test instead of stalling it.
constexpr int kRunLimitSeconds = 30;

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kTavrin.c_str(), X_OK), 0) << kTavrin << " not built";
    folders_ = MakeTavrinFolders("fault");
    ASSERT_FALSE(folders_.folder.empty());
    mail_ = folders_.folder + "/mail.txt";
    WriteMail(kBody);
    WriteProfile("");
  }

  void WriteMail(const std::string& body) {
    WriteFile(mail_, "TO: a@example.jp; b@example.jp\nSUB: 障害\n" + body);
  }

  // [Mail] with a fixed sender, then extra lines (which may open sections).
  // The queue is off: these tests are about how each fault is classified,
  // which the exit status shows only when nothing is queued
  // (tests/e2e/queue_test.cpp covers the queue).
  void WriteProfile(const std::string& extra) {
    WriteFile(folders_.config + "/tavrin/mailprofile.ini",
              "[Mail]\nfrom=山田 太郎 <taro@example.jp>\n" + extra +
                  "\n[Queue]\nenabled=0\n");
  }

  ProcessResult Run(std::vector<std::string> words,
                    const std::vector<std::string>& extra_env = {}) {
    return RunTavrin(folders_, std::move(words), extra_env, "C.UTF-8",
                     kRunLimitSeconds);
  }

  TavrinFolders folders_;
  std::string mail_;
};

// ---------------------------------------------------------------------------
// The settings file.

enum class Fault { kNone, kFull, kNoInodes, kReadOnly };

// A save into a settings folder that is full or read-only fails without a
// trace: the old sendmail.ini is left byte for byte, no temporary file stays
// beside it, and the next load reads the old values.
TEST_F(FaultTest, SettingsSaveOnFullOrReadOnlyFolderKeepsTheOldFile) {
  const std::string old_text =
      "; 自分の設定\n[Setup]\nsignature=/home/taro/古い署名.txt\n"
      "signflag=0\nsendtype=1\n\n[Other]\nkey=value\n";
  struct {
    const char* label;
    Fault fault;
    bool old_file;
  } cases[] = {
      {"room to spare (control)", Fault::kNone, true},
      {"no block left", Fault::kFull, true},
      {"no inode left", Fault::kNoInodes, true},
      {"read-only remount", Fault::kReadOnly, true},
      {"no block left, no file yet", Fault::kFull, false},
      {"read-only remount, no folder yet", Fault::kReadOnly, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TmpfsMount fs(folders_.folder + "/settings-" + std::to_string(n++),
                  "size=16k,nr_inodes=64,mode=0700");
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << fs.error();
    const std::string settings_folder = fs.folder() + "/tavrin";
    const std::string path = settings_folder + "/sendmail.ini";
    if (c.old_file || c.fault != Fault::kReadOnly) {
      ASSERT_EQ(mkdir(settings_folder.c_str(), 0700), 0);
    }
    if (c.old_file) WriteFile(path, old_text);
    if (c.fault == Fault::kFull) {
      ASSERT_TRUE(FillSpace(fs.folder()));
    }
    if (c.fault == Fault::kNoInodes) {
      ASSERT_TRUE(FillInodes(fs.folder()));
    }
    if (c.fault == Fault::kReadOnly) {
      ASSERT_TRUE(fs.MakeReadOnly());
    }

    SaveSettings("/home/taro/新しい署名.txt", 1, 0, path);

    StoredSettings loaded = LoadSettings(path);
    if (c.fault == Fault::kNone) {
      EXPECT_EQ(loaded.signature, "/home/taro/新しい署名.txt");
      EXPECT_EQ(loaded.signflag, 1);
      EXPECT_EQ(loaded.sendtype, 0);
      EXPECT_TRUE(Contains(ReadWholeFile(path), "[Other]\nkey=value\n"));
    } else if (c.old_file) {
      EXPECT_EQ(ReadWholeFile(path), old_text);
      EXPECT_EQ(loaded.signature, "/home/taro/古い署名.txt");
      EXPECT_EQ(loaded.signflag, 0);
      EXPECT_EQ(loaded.sendtype, 1);
    } else {
      EXPECT_NE(access(path.c_str(), F_OK), 0) << "a settings file appeared";
      EXPECT_EQ(loaded.signature, "");
      EXPECT_EQ(loaded.signflag, 0);
      EXPECT_EQ(loaded.sendtype, 0);
    }
    // No temporary file is left beside it; the save's lock file may be.
    std::vector<std::string> expected;
    if (c.old_file || c.fault == Fault::kNone) expected = {"sendmail.ini"};
    std::vector<std::string> files = FilesIn(settings_folder);
    std::erase(files, ".sendmail.ini.lock");
    EXPECT_EQ(files, expected);
  }
}

// ---------------------------------------------------------------------------
// The outbox.

// A full outbox file system defers the send (75, nothing left in tmp/ or
// new/); a read-only one fails sign-on (69) before anything is written.
TEST_F(FaultTest, OutboxOnFullOrReadOnlyFileSystem) {
  std::string big_body;
  while (big_body.size() < 256 * 1024) big_body += "大きな本文の一行です。\n";
  struct {
    const char* label;
    Fault fault;
    bool maildir_made;  // tmp/, new/ and cur/ exist before the run
    std::string body;
    std::vector<std::string> options;
    int status;
    std::vector<std::string> stderr_has;
    std::size_t reports;  // lines of standard error that start "Tavrin: "
  } cases[] = {
      {"message larger than the space left",
       Fault::kFull,
       true,
       big_body,
       {},
       75,
       {kSendFailed + " 32004\n", "ディスクがいっぱい"},
       1},
      {"message larger than the space left, each recipient",
       Fault::kFull,
       true,
       big_body,
       {"/e"},
       75,
       {kSendFailed + " 32004\n", "ディスクがいっぱい"},
       2},
      {"no inode left for the message file",
       Fault::kNoInodes,
       true,
       kBody,
       {},
       75,
       {kSendFailed + " 32004\n", "ディスクがいっぱい"},
       1},
      {"read-only, Maildir present",
       Fault::kReadOnly,
       true,
       kBody,
       {"/e"},
       69,
       {kSignOnFailed + "送信箱のフォルダー ", "Read-only file system"},
       1},
      {"read-only, no Maildir yet",
       Fault::kReadOnly,
       false,
       kBody,
       {},
       69,
       {kSignOnFailed + "送信箱のフォルダー ", "Read-only file system"},
       1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TmpfsMount fs(folders_.folder + "/outbox-" + std::to_string(n++),
                  "size=64k,nr_inodes=64,mode=0700");
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << fs.error();
    const std::string outbox = fs.folder() + "/outbox";
    if (c.maildir_made) {
      for (const char* sub : {"", "/tmp", "/new", "/cur"}) {
        ASSERT_EQ(mkdir((outbox + sub).c_str(), 0700), 0);
      }
    }
    // kFull is left to the message itself: it outgrows the space, so the
    // write fails part way through a file in tmp/.
    if (c.fault == Fault::kNoInodes) {
      ASSERT_TRUE(FillInodes(fs.folder()));
    }
    if (c.fault == Fault::kReadOnly) {
      ASSERT_TRUE(fs.MakeReadOnly());
    }
    WriteMail(c.body);
    WriteProfile("[Outbox]\nfolder=" + outbox + "\n");

    std::vector<std::string> words = {mail_};
    words.insert(words.end(), c.options.begin(), c.options.end());
    ProcessResult run = Run(words);
    EXPECT_FALSE(run.killed);
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const std::string& text : c.stderr_has) {
      EXPECT_TRUE(Contains(run.err, text)) << run.err;
    }
    EXPECT_EQ(Count(run.err, "Tavrin: "), c.reports) << run.err;
    EXPECT_TRUE(FilesIn(outbox + "/tmp").empty());
    EXPECT_TRUE(FilesIn(outbox + "/new").empty());
    EXPECT_TRUE(FilesIn(outbox + "/cur").empty());
  }
}

// ---------------------------------------------------------------------------
// The signature file.

// A signature file that is gone by the time it is read (a dangling link, a
// removed file the settings still name, a path that no longer leads to a
// file) is reported, and the message still goes out, without a signature.
// A flush that cannot record a result because the queue's file system is
// full leaves the old envelope byte for byte and no temporary file, says so,
// sends nothing more (a second message, which the server would take, is
// not sent: its result could not be recorded either) and ends 74; the
// messages still wait, and once there is room the next flush delivers them.
// (The queue is on here, unlike in the fixture's profile.)
TEST_F(FaultTest, QueueUpdateOnAFullFileSystemKeepsTheOldState) {
  TmpfsMount fs(folders_.folder + "/queue-fs",
                "size=256k,nr_inodes=64,mode=0700");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << fs.error();
  const std::string outbox = fs.folder() + "/outbox";
  WriteFile(folders_.config + "/tavrin/mailprofile.ini",
            "[Mail]\nfrom=taro@example.jp\n[Outbox]\nfolder=" + outbox + "\n");
  WriteMail(kBody);
  ProcessResult stored = Run({mail_});
  ASSERT_EQ(stored.status, 0) << stored.err;
  std::vector<std::string> waiting = FilesIn(outbox + "/new");
  ASSERT_EQ(waiting.size(), 1u);
  const std::string envelope_path = outbox + "/queue/" + waiting[0];
  const std::string second = folders_.folder + "/second.txt";
  WriteFile(second, "TO: c@example.jp\nSUB: 二通目\n" + kBody);
  ProcessResult stored_second = Run({second});
  ASSERT_EQ(stored_second.status, 0) << stored_second.err;
  const std::string envelope = ReadWholeFile(envelope_path);
  ASSERT_FALSE(envelope.empty());

  TestSmtpServer busy;
  ASSERT_TRUE(
      busy.Start({"--defer", "a@example.jp", "--defer", "b@example.jp"}))
      << busy.error();
  const std::string smtp =
      "[Mail]\ntransport=smtp\nfrom=taro@example.jp\n"
      "[Outbox]\nfolder=" +
      outbox +
      "\n[SMTP]\nallow_plaintext=1\nconnections=1\nurl=smtp://"
      "127.0.0.1:";
  WriteFile(folders_.config + "/tavrin/mailprofile.ini",
            smtp + std::to_string(busy.port()) + "\n");
  // The sent Maildir is there already, so the flush can record a delivery
  // and starts; it is the rewrite of a deferred message's envelope that
  // finds no room.
  for (const char* sub : {"", "/tmp", "/new", "/cur", "/queue"}) {
    ASSERT_EQ(mkdir((fs.folder() + "/sent" + sub).c_str(), 0700), 0);
  }
  ASSERT_TRUE(FillSpace(fs.folder()));
  ASSERT_TRUE(FillInodes(fs.folder()));
  ProcessResult full = Run({"--flush"});
  EXPECT_EQ(full.status, 74) << full.err;
  EXPECT_TRUE(Contains(full.err, "送信結果を記録できません")) << full.err;
  EXPECT_TRUE(busy.Messages().empty());
  EXPECT_EQ(ReadWholeFile(envelope_path), envelope);
  EXPECT_EQ(FilesIn(outbox + "/new").size(), 2u);
  for (const std::string& name : FilesIn(outbox + "/queue")) {
    EXPECT_TRUE(name[0] != '.') << name;
  }

  ASSERT_EQ(unlink((fs.folder() + "/filler").c_str()), 0);
  for (int i = 0;
       unlink((fs.folder() + "/inode-" + std::to_string(i)).c_str()) == 0;
       ++i) {
  }
  TestSmtpServer ready;
  ASSERT_TRUE(ready.Start()) << ready.error();
  WriteFile(folders_.config + "/tavrin/mailprofile.ini",
            smtp + std::to_string(ready.port()) + "\n");
  ProcessResult flush = Run({"--flush"});
  EXPECT_EQ(flush.status, 0) << flush.err;
  ASSERT_EQ(ready.Messages().size(), 2u);
  EXPECT_EQ(ready.Messages()[0].rcpt_tos,
            (std::vector<std::string>{"a@example.jp", "b@example.jp"}));
  EXPECT_EQ(ready.Messages()[1].rcpt_tos,
            (std::vector<std::string>{"c@example.jp"}));
  EXPECT_TRUE(FilesIn(outbox + "/new").empty());
}

// A flush over an outbox it cannot write to sends nothing: the result could
// not be recorded, and every later flush would send the same mail again.
// Each such flush ends 74 and says why; once the outbox can be written,
// one flush delivers each message once.
TEST_F(FaultTest, AFlushOverAReadOnlyOutboxSendsNothing) {
  TmpfsMount fs(folders_.folder + "/readonly-queue",
                "size=1m,nr_inodes=256,mode=0700");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << fs.error();
  const std::string outbox = fs.folder() + "/outbox";
  const std::string profile =
      "[Mail]\nfrom=taro@example.jp\n[Outbox]\nfolder=" + outbox + "\n";
  WriteFile(folders_.config + "/tavrin/mailprofile.ini", profile);
  for (int n = 0; n < 2; ++n) {
    ProcessResult stored = Run({mail_});
    ASSERT_EQ(stored.status, 0) << stored.err;
  }
  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  WriteFile(folders_.config + "/tavrin/mailprofile.ini",
            "[Mail]\ntransport=smtp\nfrom=taro@example.jp\n[Outbox]\nfolder=" +
                outbox + "\n[SMTP]\nallow_plaintext=1\nurl=smtp://127.0.0.1:" +
                std::to_string(server.port()) + "\n");
  ASSERT_TRUE(fs.MakeReadOnly());
  for (int round = 0; round < 3; ++round) {
    ProcessResult flush = Run({"--flush"});
    EXPECT_EQ(flush.status, 74) << flush.err;
    EXPECT_TRUE(Contains(flush.err, "に書き込めないため")) << flush.err;
    EXPECT_TRUE(Contains(flush.err, "Read-only file system")) << flush.err;
  }
  EXPECT_TRUE(server.Messages().empty());
  ASSERT_TRUE(fs.MakeWritable());
  ProcessResult flush = Run({"--flush"});
  EXPECT_EQ(flush.status, 0) << flush.err;
  EXPECT_EQ(server.Messages().size(), 2u);
  EXPECT_TRUE(FilesIn(outbox + "/new").empty());
}

TEST_F(FaultTest, SignatureGoneWhenReadStillSendsWithoutIt) {
  const std::string dangling = folders_.folder + "/dangling-sig";
  ASSERT_EQ(symlink((folders_.folder + "/removed-target.txt").c_str(),
                    dangling.c_str()),
            0);
  const std::string loop = folders_.folder + "/loop-sig";
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  const std::string removed = folders_.folder + "/removed-sig.txt";
  const std::string stored_settings =
      "[Setup]\nsignature=" + removed + "\nsignflag=1\nsendtype=0\n";
  struct {
    const char* label;
    std::vector<std::string> options;
    std::string settings;  // sendmail.ini, empty for none
  } cases[] = {
      {"dangling symbolic link", {"/s=" + dangling}, ""},
      {"symbolic link loop", {"/s=" + loop}, ""},
      {"stored signature removed since it was chosen", {}, stored_settings},
      {"stored signature removed, each recipient", {"/e"}, stored_settings},
      {"path through a file", {"/s=" + kE2eFixtures + "sig.txt/sig.txt"}, ""},
      {"a folder where the file was", {"/s=" + folders_.folder}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string& name : FilesIn(folders_.outbox + "/new")) {
      unlink((folders_.outbox + "/new/" + name).c_str());
    }
    const std::string settings_path = folders_.config + "/tavrin/sendmail.ini";
    unlink(settings_path.c_str());
    if (!c.settings.empty()) WriteFile(settings_path, c.settings);
    // The stored signature existed when it was chosen, and is gone now.
    WriteFile(removed, "--\n消えた署名\n");
    unlink(removed.c_str());

    std::vector<std::string> words = {mail_};
    words.insert(words.end(), c.options.begin(), c.options.end());
    ProcessResult run = Run(words);
    EXPECT_FALSE(run.killed);
    EXPECT_EQ(run.status, 74) << run.err;
    bool stored = false;
    // The first line as ever, then which file and why on a line of its own.
    const std::string reported = WithoutStoredNotice(run.err, &stored);
    EXPECT_TRUE(reported.starts_with(kSignatureUnopenable + "  ")) << reported;
    EXPECT_TRUE(Contains(reported, " を読めません: ")) << reported;
    EXPECT_EQ(Count(reported, "\n"), 2u) << reported;
    EXPECT_TRUE(stored) << run.err;
    const bool each =
        std::find(c.options.begin(), c.options.end(), "/e") != c.options.end();
    std::vector<std::string> files = FilesIn(folders_.outbox + "/new");
    ASSERT_EQ(files.size(), each ? 2u : 1u);
    for (const std::string& name : files) {
      ParsedMail mail = ParseMailFile(folders_.outbox + "/new/" + name);
      EXPECT_EQ(mail.error, "");
      EXPECT_EQ(mail.body, kBody);
    }
    EXPECT_TRUE(FilesIn(folders_.outbox + "/tmp").empty());
  }
}

// ---------------------------------------------------------------------------
// The sendmail program.

// A sendmail program that dies, defers or gives up mid-message fails the
// send with its status: a signal or exit status 75 is temporary (75), a
// program that ends "successfully" without reading the message is a hard
// failure (67). The message is large, so every program ends while tavrin
// is still writing it.
TEST_F(FaultTest, SendmailProgramFailsMidMessage) {
  std::string big_body;
  while (big_body.size() < 1024 * 1024) big_body += "本文の一行です。\n";
  WriteMail(big_body);
  struct {
    const char* label;
    const char* program;
    std::vector<std::string> env;
    int status;
    std::vector<std::string> stderr_has;
  } cases[] = {
      {"killed by SIGKILL mid-message",
       "killed.sh",
       {"TAVRIN_TEST_SIGNAL=KILL"},
       75,
       {kSendFailed + " 32002\n", "SIGKILL"}},
      {"killed by SIGTERM mid-message",
       "killed.sh",
       {"TAVRIN_TEST_SIGNAL=TERM"},
       75,
       {kSendFailed + " 32002\n", "SIGTERM"}},
      {"exits 75 after reading",
       "tempfail.sh",
       {},
       75,
       {kSendFailed + " 75\n", "4.3.0 キューに書き込めません。"}},
      {"exits 75 without reading",
       "tempfail_unread.sh",
       {},
       75,
       {kSendFailed + " 75\n", "queue is down"}},
      {"exits 0 without reading",
       "exit0_unread.sh",
       {},
       67,
       {kSendFailed + " 32002\n", "最後まで読まずに"}},
      {"exits 0 without reading, standard error closed first",
       "exit0_unread_stderr_first.sh",
       {},
       67,
       {kSendFailed + " 32002\n", "最後まで読まずに"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteProfile("transport=sendmail\n[Sendmail]\nprogram=" +
                 kSendmailFixtures + c.program + "\ntimeout=20\n");
    ProcessResult run = Run({mail_}, c.env);
    EXPECT_FALSE(run.killed);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(Count(run.err, "Tavrin: "), 1u) << run.err;
    for (const std::string& text : c.stderr_has) {
      EXPECT_TRUE(Contains(run.err, text)) << run.err;
    }
    EXPECT_TRUE(FilesIn(folders_.outbox + "/new").empty());
  }
}

// ---------------------------------------------------------------------------
// The SMTP server.

struct SmtpCase {
  const char* label;
  bool raw;  // raw_smtp_server.py, else the aiosmtpd server
  std::vector<std::string> server_options;
  bool starttls;  // STARTTLS required, not plain SMTP
  std::vector<std::string> options;
  int status;
  std::vector<std::string> stderr_has;
  std::size_t stored;  // messages the server accepted
  std::vector<std::string> log_has, log_lacks;
  std::string body = kBody;  // of the mail file
};

// Timeouts short enough for the stalling cases to end soon, long enough
// for a loaded machine (or a sanitizer build) to answer within them.
std::string SmtpProfile(int port, bool starttls) {
  return "transport=smtp\n[SMTP]\nurl=smtp://127.0.0.1:" +
         std::to_string(port) +
         (starttls ? "\nallow_plaintext=0" : "\nallow_plaintext=1") +
         "\ntimeout=4\ndata_timeout=4\n";
}

class SmtpFaultTest : public FaultTest {
 protected:
  void RunCase(const SmtpCase& c) {
    SCOPED_TRACE(c.label);
    RawSmtpServer raw;
    TestSmtpServer library;
    if (c.raw) {
      ASSERT_TRUE(raw.Start(c.server_options)) << raw.error();
    } else {
      ASSERT_TRUE(library.Start(c.server_options)) << library.error();
    }
    WriteMail(c.body);
    WriteProfile(SmtpProfile(c.raw ? raw.port() : library.port(), c.starttls));
    std::vector<std::string> words = {mail_};
    words.insert(words.end(), c.options.begin(), c.options.end());
    ProcessResult run = Run(words);
    EXPECT_FALSE(run.killed) << "tavrin hung";
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const std::string& text : c.stderr_has) {
      EXPECT_TRUE(Contains(run.err, text)) << run.err;
    }
    // A connection left in doubt by a failure is dropped, never used for a
    // QUIT that could only time out into a second, sign-off failure.
    EXPECT_FALSE(Contains(run.err, "ログオフに失敗しました")) << run.err;
    // A server's control characters never reach the terminal.
    EXPECT_FALSE(Contains(run.err, "\x1b")) << run.err;
    EXPECT_FALSE(Contains(run.err, "\x07")) << run.err;
    EXPECT_EQ(c.raw ? raw.Messages().size() : library.Messages().size(),
              c.stored);
    const std::string log = raw.Log();
    for (const std::string& line : c.log_has) {
      EXPECT_TRUE(Contains(log, line)) << log;
    }
    for (const std::string& line : c.log_lacks) {
      EXPECT_FALSE(Contains(log, line)) << log;
    }
  }
};

// A server that refuses at once, or answers what no SMTP server may: the
// run ends within its timeouts with the failure reported, never hangs.
TEST_F(SmtpFaultTest, ServerRefusesOrAnswersNonsense) {
  const SmtpCase cases[] = {
      {"421 on connect",
       false,
       {"--greeting-421"},
       false,
       {},
       69,
       {kSignOnFailed, "421"},
       0,
       {},
       {}},
      {"greeting without a reply code",
       true,
       {"--greeting", "hello, this is not SMTP"},
       false,
       {},
       69,
       {kSignOnFailed},
       0,
       {},
       {"MAIL"}},
      {"greeting with an impossible reply code",
       true,
       {"--greeting", "999 what"},
       false,
       {},
       69,
       {kSignOnFailed},
       0,
       {},
       {"MAIL"}},
      {"EHLO reply that never ends",
       true,
       {"--reply", "EHLO=250-127.0.0.1\n250-8BITMIME"},
       false,
       {},
       69,
       {kSignOnFailed},
       0,
       {},
       {"MAIL"}},
      {"MAIL answered without a reply code",
       true,
       {"--reply", "MAIL=OK, sure"},
       false,
       {},
       75,
       {kSendFailed},
       0,
       {"MAIL FROM:<taro@example.jp>"},
       {"RCPT", "DATA"}},
      {"RCPT answered with a cut reply code",
       true,
       {"--reply", "RCPT=25"},
       false,
       {},
       75,
       {kSendFailed},
       0,
       {"RCPT TO:<a@example.jp>"},
       {"DATA"}},
      {"connection closed instead of the DATA reply",
       true,
       {"--reply", "DATA=<close>"},
       false,
       {},
       75,
       {kSendFailed, "接続が切れました"},
       0,
       {"DATA"},
       {}},
      {"final dot answered without a reply code",
       true,
       {"--reply", ".=queued, probably"},
       false,
       {},
       75,
       {kSendFailed},
       0,
       {"DATA"},
       {}},
      {"no answer to the final dot, dot-stuffed ASCII body",
       true,
       {"--reply", ".="},
       false,
       {},
       75,
       {kSendFailed, "届いたかどうかは不明"},
       0,
       {"DATA"},
       {},
       "plain ASCII body\n.\n..leading dots\n"},
      {"final dot refused with control characters in the text",
       true,
       {"--reply", ".=554 5.7.1 \x1b]0;title\x07rejected\x1b[2J"},
       false,
       {},
       67,
       {kSendFailed + " 554\n", "rejected"},
       0,
       {"DATA"},
       {}},
      {"silent after the final dot",
       false,
       {"--stall-after-data", "30"},
       false,
       {},
       75,
       {kSendFailed},
       1,
       {},
       {}},
  };
  for (const SmtpCase& c : cases) {
    RunCase(c);
    if (HasFatalFailure()) return;
  }
}

// A server that takes the whole message and then never answers the final
// "." may have it: the failure must say that the outcome is unknown, so the
// user checks before sending again, whatever the body holds.
TEST_F(SmtpFaultTest, NoAnswerToTheFinalDotLeavesTheOutcomeUnknown) {
  const SmtpCase cases[] = {
      {"aiosmtpd stores the message, then stalls",
       false,
       {"--stall-after-data", "30"},
       false,
       {},
       75,
       {kSendFailed + " 32023\n", "届いたかどうかは不明"},
       1,
       {},
       {}},
      {"silent after the final dot",
       true,
       {"--reply", ".="},
       false,
       {},
       75,
       {kSendFailed + " 32023\n", "届いたかどうかは不明"},
       0,
       {"DATA"},
       {}},
      {"a line without a reply code after the final dot",
       true,
       {"--reply", ".=queued, probably"},
       false,
       {},
       75,
       {kSendFailed + " 32023\n", "届いたかどうかは不明"},
       0,
       {"DATA"},
       {}},
  };
  for (const SmtpCase& c : cases) {
    RunCase(c);
    if (HasFatalFailure()) return;
  }
}

// The server dies right after accepting the first of two per-recipient
// messages: the first recipient has it, the second send fails temporarily
// (75), and nothing of the second reaches any server.
TEST_F(SmtpFaultTest, ServerKilledBetweenPerRecipientSends) {
  RunCase({"killed after the first message",
           true,
           {"--exit-after", "1"},
           false,
           {"/e"},
           75,
           {kSendFailed + " 32023\n", "に接続できません"},
           1,
           {"RCPT TO:<a@example.jp>"},
           {"RCPT TO:<b@example.jp>"}});
}

// Lines pipelined after the "220" answer to STARTTLS could be taken for
// replies on the encrypted connection; the client must give up before the
// handshake. The second row shows that a clean answer does start one, so
// the first row's missing handshake is the client's refusal.
TEST_F(SmtpFaultTest, LinesPipelinedAfterStartTlsAbortTheSignOn) {
  const SmtpCase cases[] = {
      {"extra lines after the STARTTLS reply",
       true,
       {"--starttls", "--reply",
        "STARTTLS=220 2.0.0 Ready to start TLS\n250 2.0.0 injected\n"
        "250 2.1.0 injected too"},
       true,
       {},
       69,
       {kSignOnFailed, "STARTTLS の応答のあとに余分なデータ"},
       0,
       {"STARTTLS"},
       {"TLS-HANDSHAKE", "MAIL", "AUTH"}},
      {"clean STARTTLS reply (control)",
       true,
       {"--starttls", "--reply", "STARTTLS=220 2.0.0 Ready to start TLS"},
       true,
       {},
       69,
       {kSignOnFailed},
       0,
       {"STARTTLS", "TLS-HANDSHAKE"},
       {"MAIL"}},
  };
  for (const SmtpCase& c : cases) {
    RunCase(c);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tavrin::testing
