/*
 * Checks how the transport= value of a profile picks the transport. Each case writes a profile to
 * a fresh folder, loads it, opens what MakeTransport returns and reads the choice from the
 * effects: a created outbox, or an error naming the absent program. A second loop feeds values
 * that must be refused at loading, before any transport is made.
 */
#include "submit/transport_factory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "submit/mail_profile.h"
#include "tests/support/files.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::MakeTempFolder;
using testing::WriteFile;

// The profile as a user writes it: transport= in any letter case, with the
// outbox folder and a sendmail program that is not there, so each
// transport shows which one it is by what its Open touches.
LoadedMailProfile ProfileNaming(const std::string& transport,
                                const std::string& folder) {
  const std::string path = MakeTempFolder("factory") + "/mailprofile.ini";
  EXPECT_TRUE(WriteFile(path, "[Mail]\ntransport=" + transport +
                                  "\n[Outbox]\nfolder=" + folder +
                                  "\n[Sendmail]\nprogram=/nonexistent/"
                                  "tavrin-test-sendmail\n"));
  return LoadMailProfile(path);
}

TEST(TransportFactoryTest, MakesTheTransportTheProfileNames) {
  enum Chosen { kOutbox, kSendmail, kSmtp };
  const struct {
    const char* name;
    Chosen chosen;
  } cases[] = {
      {"outbox", kOutbox},     {"", kOutbox},           {"OutBox", kOutbox},
      {"sendmail", kSendmail}, {"SENDMAIL", kSendmail}, {"smtp", kSmtp},
      {"Smtp", kSmtp},
  };
  for (const auto& c : cases) {
    // Named but not created here, so a new folder inside it can only come from the transport.
    const std::string folder = MakeTempFolder("factory") + "/outbox";
    const LoadedMailProfile loaded = ProfileNaming(c.name, folder);
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().description;
    const MailProfile& profile = loaded.profile();
    std::unique_ptr<Transport> transport = MakeTransport(profile);
    ASSERT_NE(transport, nullptr) << c.name;
    MailFailure opened = transport->Open();
    EXPECT_EQ(!opened.failed(), c.chosen == kOutbox) << c.name;
    EXPECT_EQ(fs::is_directory(folder + "/new"), c.chosen == kOutbox) << c.name;
    // Both sendmail and smtp must fail to open, so the program's name in the description is what
    // tells them apart.
    EXPECT_EQ(
        opened.description.find("tavrin-test-sendmail") != std::string::npos,
        c.chosen == kSendmail)
        << c.name << ": " << opened.description;
    // A flush delivers only through a transport that leaves the machine.
    FlushTransport flush = MakeFlushTransport(profile);
    // The outbox gives no transport and a problem text, the other two a transport and no problem.
    EXPECT_EQ(flush.transport == nullptr, c.chosen == kOutbox) << c.name;
    EXPECT_EQ(flush.problem.empty(), c.chosen != kOutbox) << c.name;
  }

  // sendmail2 and smtp smtp begin with valid names, so they show that a matching prefix is not
  // enough.
  const char* errors[] = {"maildir", "sendmail2", "mbox", "smtp smtp"};
  for (const char* name : errors) {
    const LoadedMailProfile loaded =
        ProfileNaming(name, MakeTempFolder("factory") + "/outbox");
    ASSERT_FALSE(loaded.ok()) << name;
    const std::string& error = loaded.error().description;
    EXPECT_EQ(loaded.error().line, 2u) << name;
    for (const char* part :
         {name, "outbox", "sendmail", "smtp", "mailprofile.ini"}) {
      EXPECT_NE(error.find(part), std::string::npos)
          << name << ": " << error << " lacks " << part;
    }
  }
}

}  // namespace
}  // namespace tavrin
