// Reading mailprofile.ini, and where it and the default outbox live.
#include "submit/mail_profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/files.h"
#include "tests/support/scoped_env.h"

namespace tavrin {
namespace {

using testing::ScopedEnv;

TEST(MailProfileTest, PathsFollowXdgOnlyWhenAbsolute) {
  ScopedEnv home("HOME", "/home/taro");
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
    ScopedEnv config("XDG_CONFIG_HOME", c.config);
    ScopedEnv data("XDG_DATA_HOME", c.data);
    EXPECT_EQ(MailProfilePath(), c.profile);
    EXPECT_EQ(DefaultOutboxFolder(), c.outbox);
  }
}

TEST(MailProfileTest, MissingFileGivesTheDefaults) {
  MailProfile p =
      LoadMailProfile(testing::MakeTempFolder("profile") + "/none.ini");
  EXPECT_EQ(p.transport, "outbox");
  EXPECT_EQ(p.from, "");
  EXPECT_EQ(p.addressbook, "");
  EXPECT_EQ(p.charset, "utf-8");
  EXPECT_EQ(p.outbox_folder, "");
  EXPECT_EQ(p.sendmail_program, "/usr/sbin/sendmail");
  EXPECT_EQ(p.sendmail_timeout, 60);
  EXPECT_EQ(p.smtp_url, "");
  EXPECT_FALSE(p.smtp_allow_plaintext);
  EXPECT_EQ(p.smtp_timeout, 60);
  EXPECT_EQ(p.smtp_max_recipients, 100);
}

TEST(MailProfileTest, EveryKeyIsRead) {
  ScopedEnv home("HOME", "/home/taro");
  const std::string path = testing::MakeTempFolder("profile") + "/p.ini";
  testing::WriteFile(path,
                     "; comment\n"
                     "[mail]\n"
                     "Transport = smtp ; outbox | sendmail | smtp\n"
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
                     "max_recipients=25\n");
  MailProfile p = LoadMailProfile(path);
  EXPECT_EQ(p.transport, "smtp");
  EXPECT_EQ(p.from, "山田 太郎 <taro@example.jp>");
  EXPECT_EQ(p.addressbook, "/home/taro/contacts.vcf");
  EXPECT_EQ(p.charset, "ISO-2022-JP");
  EXPECT_EQ(p.outbox_folder, "/home/taro/Maildir/outbox");
  EXPECT_EQ(p.sendmail_program, "/home/taro/bin/sendmail");
  EXPECT_EQ(p.sendmail_timeout, 15);
  EXPECT_EQ(p.smtp_url, "smtps://mail.example.jp:465");
  EXPECT_EQ(p.smtp_user, "taro");
  EXPECT_EQ(p.smtp_password_command, "/home/taro/bin/pass smtp");
  EXPECT_EQ(p.smtp_oauth2_token_command, "oauth-token --user taro");
  EXPECT_EQ(p.smtp_ca_file, "/home/taro/ca.pem");
  EXPECT_TRUE(p.smtp_allow_plaintext);
  EXPECT_EQ(p.smtp_timeout, 30);
  EXPECT_EQ(p.smtp_max_recipients, 25);
}

TEST(MailProfileTest, ValuesThatMeanTheDefault) {
  const std::string path = testing::MakeTempFolder("profile") + "/p.ini";
  testing::WriteFile(path,
                     "[Mail]\ntransport=\ncharset= ; none\n"
                     "addressbook=not~/expanded\n"
                     "[Sendmail]\ntimeout=0\n"
                     "[SMTP]\ntimeout=-5\nmax_recipients=0\n"
                     "allow_plaintext=0\n");
  MailProfile p = LoadMailProfile(path);
  EXPECT_EQ(p.transport, "outbox");
  EXPECT_EQ(p.charset, "utf-8");
  EXPECT_EQ(p.addressbook, "not~/expanded");
  EXPECT_EQ(p.sendmail_timeout, 60);
  EXPECT_EQ(p.smtp_timeout, 60);
  EXPECT_EQ(p.smtp_max_recipients, 100);
  EXPECT_FALSE(p.smtp_allow_plaintext);
}

}  // namespace
}  // namespace tavrin
