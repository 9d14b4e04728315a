// The messages control composes what its messages share once, and again
// whenever the subject or the note text changes between sends.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "submit/mail_session.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/counting_clock.h"
#include "tests/support/files.h"
#include "tests/support/test_smtp_server.h"

namespace tavrin {
namespace {

using FixedClock = testing::CountingTokenClock;

// One set of controls is kept across all the sends, since a text left over from an earlier send
// could only show up there.
TEST(MessagesComposeTest, EachSendHasTheSubjectAndTextSetBeforeIt) {
  const std::string folder = testing::MakeTempFolder("messages-compose");
  const std::string outbox = folder + "/outbox";
  // The folder key makes deliveries land in this test's own folder, where the loop below can count
  // them.
  testing::WriteFile(
      folder + "/mailprofile.ini",
      "[Mail]\nfrom=taro@example.jp\n[Outbox]\nfolder=" + outbox + "\n");
  FailureRecord failures;
  FixedClock clock;
  MailControls c =
      CreateMailControls(failures, folder + "/mailprofile.ini", clock);
  c.session->SignOn();
  ASSERT_FALSE(failures.failed()) << failures.failure().description;
  // The session ID is there to hand over only once SignOn has succeeded.
  c.messages->SetSessionID(c.session->SessionID());
  c.messages->SetMsgIndex(kComposeBuffer);
  c.messages->SetRecipIndex(0);
  c.messages->SetRecipDisplayName("hanako@example.jp");
  c.messages->SetRecipType(kRecipTypeTo);
  c.messages->ResolveName();

  // Rows build on one another: the last sets only the note and still expects "second" from the row
  // before. The tokens t1 to t4 show that each send takes exactly one new token, even when nothing
  // was changed. The blank line before "one" pins it to the start of the body.
  const struct {
    const char* subject;  // nullptr: left as it was
    const char* note;
    std::vector<std::string> expected;  // in the delivered file
  } sends[] = {
      {"first", "one\r", {"Subject: first\n", "\n\none\n", "<t1@"}},
      {nullptr, nullptr, {"Subject: first\n", "\n\none\n", "<t2@"}},
      {"second", nullptr, {"Subject: second\n", "\n\none\n", "<t3@"}},
      {nullptr, "two\r", {"Subject: second\n", "\n\ntwo\n", "<t4@"}},
  };
  for (const auto& send : sends) {
    if (send.subject) c.messages->SetMsgSubject(send.subject);
    if (send.note) c.messages->SetMsgNoteText(send.note);
    // Emptying the folder first makes the count of one below prove that this send delivered
    // exactly one message.
    for (const std::string& name : testing::FilesIn(outbox + "/new")) {
      std::remove((outbox + "/new/" + name).c_str());
    }
    failures.Clear();
    c.messages->Send();
    ASSERT_FALSE(failures.failed()) << failures.failure().description;
    // The outbox keeps the messages of a run once its sends are settled.
    c.messages->Settle();
    std::vector<std::string> files = testing::FilesIn(outbox + "/new");
    ASSERT_EQ(files.size(), 1u);
    const std::string text =
        testing::ReadWholeFile(outbox + "/new/" + files[0]);
    for (const std::string& part : send.expected) {
      EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
    }
  }
  c.session->SignOff();
}

}  // namespace
}  // namespace tavrin
