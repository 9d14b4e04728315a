// The sender of a send, end to end: refused by a server (a 553 to MAIL, a
// 504 "need fully-qualified address" to RCPT) it is reported as the
// sender's problem with the key to fix, never as a recipient's; without
// [Mail] from= a sendmail program chooses the envelope sender itself, and
// SMTP uses the mail domain, never a bare short host name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/files.h"
#include "tests/support/raw_smtp_server.h"
#include "tests/support/test_smtp_server.h"
#include "tests/support/text.h"

namespace tavrin::testing {
namespace {

using Strings = std::vector<std::string>;

const std::string kSendFailed = "Tavrin: 送信中にエラーが発生しました: ";

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_ = MakeTavrinFolders("sender");
    ASSERT_FALSE(folders_.folder.empty());
    mail_ = folders_.folder + "/mail.txt";
    ASSERT_TRUE(WriteFile(
        mail_, "TO: a@example.jp; b@example.jp\nSUB: 件名\n本文です。\n"));
  }

  void WriteProfile(const std::string& text) {
    ASSERT_TRUE(WriteFile(folders_.config + "/tavrin/mailprofile.ini", text));
  }
  std::string Smtp(int port) {
    return "[SMTP]\nurl=smtp://127.0.0.1:" + std::to_string(port) +
           "\nallow_plaintext=1\ntimeout=20\n[Queue]\nenabled=0\n";
  }
  // msmtp relaying to port, with an envelope sender of its own.
  void UseMsmtp(int port) {
    const std::string config =
        "defaults\nauth off\ntls off\nsyslog off\n\naccount default\nhost "
        "127.0.0.1\nport " +
        std::to_string(port) + "\nfrom config@example.jp\n";
    ASSERT_TRUE(WriteFile(folders_.home + "/.msmtprc", config));
    ASSERT_EQ(chmod((folders_.home + "/.msmtprc").c_str(), 0600), 0);
  }
  ProcessResult Run(const Strings& words) {
    return RunTavrin(folders_, words, {}, "C.UTF-8", 60);
  }

  TavrinFolders folders_;
  std::string mail_;
};

// A sender the server refuses is the sender's problem: exit 67, the
// design's first line with the reply code, then which sender and what to
// set; no recipient is blamed, with /a or /e.
TEST_F(SenderTest, ARefusedSenderIsToldAsTheSendersProblem) {
  const struct {
    const char* label;
    Strings server;
    const char* code;
    const char* said;
  } cases[] = {
      {"553 to MAIL",
       {"--reply",
        "MAIL=553 5.7.1 <taro@example.jp>: Sender address rejected: not "
        "owned by user taro"},
       "553",
       "not owned by user taro"},
      {"504 to RCPT (checks delayed to RCPT)",
       {"--reply",
        "RCPT=504 5.5.2 <taro@example.jp>: Sender address rejected: need "
        "fully-qualified address"},
       "504",
       "need fully-qualified address"},
  };
  for (const auto& c : cases) {
    for (const Strings& options : {Strings{}, Strings{"/e"}}) {
      SCOPED_TRACE(std::string(c.label) + (options.empty() ? "" : " /e"));
      RawSmtpServer server;
      ASSERT_TRUE(server.Start(c.server)) << server.error();
      WriteProfile("[Mail]\ntransport=smtp\nfrom=taro@example.jp\n" +
                   Smtp(server.port()));
      Strings words = {mail_};
      words.insert(words.end(), options.begin(), options.end());
      ProcessResult run = Run(words);
      EXPECT_EQ(run.status, 67) << run.err;
      EXPECT_TRUE(Contains(run.err, kSendFailed + " " + c.code +
                                        "\n  差出人 "
                                        "taro@example.jp が受け付けられません"
                                        "でした"))
          << run.err;
      EXPECT_TRUE(Contains(run.err, c.said)) << run.err;
      EXPECT_TRUE(Contains(run.err, "[Mail] from=")) << run.err;
      EXPECT_FALSE(Contains(run.err, "宛先")) << run.err;
      EXPECT_TRUE(server.Messages().empty());
    }
  }
}

// msmtp says so on its own lines; the sendmail transport reads them.
TEST_F(SenderTest, ASenderRefusedBehindASendmailProgramIsTheSendersProblem) {
  RawSmtpServer server;
  ASSERT_TRUE(server.Start(
      {"--reply",
       "MAIL=553 5.7.1 <taro@example.jp>: Sender address rejected: not owned "
       "by user"}))
      << server.error();
  UseMsmtp(server.port());
  WriteProfile(
      "[Mail]\ntransport=sendmail\nfrom=taro@example.jp\n[Sendmail]\n"
      "program=/usr/bin/msmtp\n[Queue]\nenabled=0\n");
  ProcessResult run = Run({mail_});
  EXPECT_EQ(run.status, 67) << run.err;
  EXPECT_TRUE(Contains(run.err, "差出人 taro@example.jp が受け付けられません"))
      << run.err;
  EXPECT_TRUE(Contains(run.err, "envelope from address")) << run.err;
  EXPECT_FALSE(Contains(run.err, "宛先")) << run.err;
}

// Without from=, msmtp (like any MTA) puts its own sender on the envelope:
// tavrin passes no -f.
TEST_F(SenderTest, WithoutFromASendmailProgramChoosesTheSender) {
  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  UseMsmtp(server.port());
  WriteProfile(
      "[Mail]\ntransport=sendmail\n[Sendmail]\n"
      "program=/usr/bin/msmtp\n");
  ProcessResult run = Run({mail_});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(server.Messages().size(), 1u);
  EXPECT_EQ(server.Messages()[0].mail_from, "config@example.jp");
}

// Without from=, SMTP sends as login@ the mail domain (/etc/mailname, else
// the fully qualified host name); on a host with neither it refuses to
// sign on, naming the key, rather than send as login@shorthost.
TEST_F(SenderTest, WithoutFromSmtpNeverUsesAShortHostName) {
  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  WriteProfile("[Mail]\ntransport=smtp\n" + Smtp(server.port()));
  ProcessResult run = Run({mail_});
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  if (run.status == 0) {
    ASSERT_EQ(server.Messages().size(), 1u);
    const std::string from = server.Messages()[0].mail_from;
    const std::string domain = from.substr(from.find('@') + 1);
    EXPECT_NE(domain.find('.'), std::string::npos) << from;
    EXPECT_NE(domain, host) << from;
    return;
  }
  EXPECT_EQ(run.status, 69) << run.err;
  EXPECT_TRUE(Contains(run.err,
                       "差出人のアドレスをユーザー名とホスト名から"
                       "作れません"))
      << run.err;
  EXPECT_TRUE(Contains(run.err, "[Mail] from=")) << run.err;
  EXPECT_TRUE(server.Messages().empty());
  std::printf("no mail domain on this host (%s): the sign-on is refused\n",
              host);
}

}  // namespace
}  // namespace tavrin::testing
