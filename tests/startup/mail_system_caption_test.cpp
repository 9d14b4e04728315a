/*
 * Derives the caption shown for a mail profile: the transport, with the program behind a sendmail
 * path or the host of an SMTP URL. The first test fills profiles in memory but needs real files
 * and a link on disk, since the sendmail caption depends on where the path leads. The second goes
 * through LoadMailProfile, so that a mistake found while loading has to travel inside the profile
 * to the caption.
 */
#include "startup/mail_system_caption.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/files.h"
#include "tests/support/test_smtp_server.h"

namespace tavrin {
namespace {

TEST(MailSystemCaption, NamesTheTransportOfTheProfile) {
  const std::string folder = testing::MakeTempFolder("caption");
  // A sendmail path that leads to another program, as Debian's
  // /usr/sbin/sendmail leads to msmtp, and one that is sendmail itself.
  const std::string real = folder + "/msmtp";
  // The temporary stream closes at the end of the statement, so the file exists before the link is
  // made. It gets no execute permission: the caption must come from the path, not from running the
  // program.
  std::ofstream(real) << "#!/bin/sh\n";
  ASSERT_EQ(symlink(real.c_str(), (folder + "/sendmail").c_str()), 0);
  ASSERT_EQ(mkdir((folder + "/sbin").c_str(), 0700), 0);
  // This file needs a directory of its own, because the link already holds the name sendmail in
  // the folder.
  std::ofstream(folder + "/sbin/sendmail") << "#!/bin/sh\n";
  struct {
    const char* transport;
    std::string program;
    const char* url;
    const char* caption;
  } cases[] = {
      {"outbox", "", "", "Tavrin for Outbox"},
      {"", "", "", "Tavrin for Outbox"},
      {"Outbox", "", "", "Tavrin for Outbox"},
      {"sendmail", folder + "/sendmail", "", "Tavrin for sendmail (msmtp)"},
      {"sendmail", real, "", "Tavrin for sendmail (msmtp)"},
      {"sendmail", folder + "/sbin/sendmail", "", "Tavrin for sendmail"},
      {"sendmail", folder + "/missing/exim4", "",
       "Tavrin for sendmail (exim4)"},
      {"smtp", "", "smtp://mail.example.jp:587",
       "Tavrin for SMTP mail.example.jp"},
      {"smtp", "", "smtps://taro@mail.example.jp:465/",
       "Tavrin for SMTP mail.example.jp"},
      {"smtp", "", "smtp://[::1]:2525", "Tavrin for SMTP [::1]"},
      {"smtp", "", "mail.example.jp", "Tavrin for SMTP mail.example.jp"},
      {"smtp", "", "", "Tavrin for SMTP"},
      {"pigeon", "", "", "Tavrin for pigeon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.transport) + " " + c.program + c.url);
    MailProfile profile;
    profile.transport_name = c.transport;
    // A row without a program leaves the profile's initial value in place.
    if (!c.program.empty()) profile.sendmail.program = c.program;
    profile.smtp.url = c.url;
    EXPECT_EQ(MailSystemCaption(profile), c.caption);
  }
}

// A profile that cannot be used gives a caption that says where, in few
// words: the file, the line and the key.
TEST(MailSystemCaption, NamesWhereAProfileIsWrong) {
  const std::string folder = testing::MakeTempFolder("caption");
  const struct {
    const char* text;
    const char* caption;
  } cases[] = {
      {"[Mail]\ntransport=smtp\n", "Tavrin for SMTP"},
      {"[Mail]\ntrasnport=smtp\n", "mailprofile.ini 2 行目 trasnport= が誤り"},
      {"[Queue]\nenabled=maybe\n", "mailprofile.ini 2 行目 enabled= が誤り"},
      {"[Mial]\n", "mailprofile.ini 1 行目 が誤り"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The caption shows the file's name without its folder, so every row must write a file called
    // mailprofile.ini, and the counter gives each its own directory.
    const std::string dir = folder + "/" + std::to_string(n++);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_TRUE(testing::WriteFile(dir + "/mailprofile.ini", c.text));
    EXPECT_EQ(MailSystemCaption(LoadMailProfile(dir + "/mailprofile.ini")),
              c.caption);
  }
}

}  // namespace
}  // namespace tavrin
