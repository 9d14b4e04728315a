// The real mail controls over a temporary mail profile, the fixture address
// book and the outbox transport; delivered messages are read back with
// Python's email package.
#include "submit/mail_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/counting_clock.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"

namespace tavrin {
namespace {

using testing::FilesIn;
using testing::ParsedMail;
using testing::ParseMailFile;
using testing::WriteFile;

// TAVRIN_SOURCE_DIR has to be a string literal macro, because it is joined to the literal after it
// at compile time.
const std::string kContacts =
    TAVRIN_SOURCE_DIR "/tests/fixtures/e2e/contacts.vcf";

using FixedClock = testing::CountingTokenClock;

// Gives each test its own folder, profile, outbox and failure record. The controls return no
// errors; they report into failures_, so a test clears the record just before the call it checks
// and reads it right after. The controls a test makes are locals and end before the fixture
// members they were made with.
class MapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::MakeTempFolder("mapi");
    outbox_ = folder_ + "/outbox";
    profile_ = folder_ + "/mailprofile.ini";
    // outbox_ has to be set before this text is built. There is no transport= line, and the
    // messages still arrive in this folder, so the outbox is what a profile gets when it names no
    // transport.
    WriteProfile("[Mail]\nfrom=山田 太郎 <taro@example.jp>\naddressbook=" +
                 kContacts + "\n[Outbox]\nfolder=" + outbox_ + "\n");
  }

  // A test that needs another profile calls this before Make and sign-on, which then work from the
  // new text.
  void WriteProfile(const std::string& text) { WriteFile(profile_, text); }

  // Uses the value profile_ has at this call, so a test that points it at another path does that
  // first.
  MailControls Make() {
    return CreateMailControls(failures_, profile_, clock_);
  }

  // Signs on and attaches messages; false (with the failure in failures_)
  // when sign-on fails.
  bool Open(MailControls& controls) {
    // Without this, a failure left by an earlier step would be taken for a failed sign-on.
    failures_.Clear();
    controls.session->SignOn();
    if (failures_.failed()) return false;
    // The session ID is 0 until sign-on succeeds, and the messages control refuses an ID that is
    // not the current session's, so attaching comes second.
    controls.messages->SetSessionID(controls.session->SessionID());
    controls.messages->SetMsgIndex(kComposeBuffer);
    return !failures_.failed();
  }

  // Appends a recipient of that name and resolves it; returns the failure.
  MailFailure AddAndResolve(MessagesControl& messages,
                            const std::string& name) {
    // An index equal to the count creates a new recipient and selects it; one past that is
    // refused. With two recipients present, index 2 makes the third. The name and type below then
    // apply to the selected one.
    messages.SetRecipIndex(messages.RecipCount());
    messages.SetRecipDisplayName(name);
    messages.SetRecipType(kRecipTypeTo);
    // Cleared after the setters, so the result is the failure of ResolveName alone. It is returned
    // by value and stays readable after the next Clear.
    failures_.Clear();
    messages.ResolveName();
    return failures_.failure();
  }

  // Removes recipients only; subject and note text stay. Index 0 is valid while the count is above
  // zero, and the loop ends because each delete lowers the count.
  void ClearAll(MessagesControl& messages) {
    while (messages.RecipCount() > 0) {
      messages.SetRecipIndex(0);
      messages.DeleteRecipient();
    }
  }

  // Looks under outbox_ as it is at the call, so a test can redirect both this and Read by
  // changing outbox_.
  std::vector<std::string> Delivered() { return FilesIn(outbox_ + "/new"); }

  ParsedMail Read(const std::string& name) {
    return ParseMailFile(outbox_ + "/new/" + name);
  }

  std::string folder_, outbox_, profile_;
  FailureRecord failures_;
  FixedClock clock_;
};

// The first table holds names that resolve: the display name then reads back as the book's name,
// or as the name part of a typed address, and the message goes to the expected address. The second
// holds names that fail and must keep the text as typed.
TEST_F(MapiTest, ResolveThroughTheAddressBook) {
  struct {
    const char* name;
    std::string read_back;
    std::string address;
  } cases[] = {
      {"田中 一郎", "田中 一郎", "ichiro.tanaka@example.jp"},
      {"田中　一郎", "田中 一郎", "ichiro.tanaka@example.jp"},  // U+3000
      {"いっちゃん", "田中 一郎", "ichiro.tanaka@example.jp"},
      {"ケン", "佐藤 健", "ken.sato@example.jp"},
      {"佐藤", "佐藤 健", "ken.sato@example.jp"},
      {"鈴木", "鈴木 美咲", "misaki@example.jp"},  // the PREF=1 address
      {"john smith", "John Smith", "john@example.com"},
      {"Smi", "John Smith", "john@example.com"},
      {"a@example.jp", "a@example.jp", "a@example.jp"},
      {"名前 <b@example.jp>", "名前", "b@example.jp"},
  };
  MailControls c = Make();
  ASSERT_TRUE(Open(c)) << failures_.failure().description;
  // Set once for all rows: clearing the recipients between sends leaves the subject and text in
  // place.
  c.messages->SetMsgSubject("件名");
  c.messages->SetMsgNoteText("本文\r");
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ClearAll(*c.messages);
    MailFailure failure = AddAndResolve(*c.messages, row.name);
    EXPECT_FALSE(failure.failed()) << failure.description;
    EXPECT_EQ(c.messages->RecipDisplayName(), row.read_back);
    // Drops the previous row's message, so the count of one below speaks for this row's send.
    for (const std::string& file : Delivered()) {
      unlink((outbox_ + "/new/" + file).c_str());
    }
    failures_.Clear();
    c.messages->Send();
    EXPECT_FALSE(failures_.failed()) << failures_.failure().description;
    // The outbox keeps the messages of a run once its sends are settled.
    c.messages->Settle();
    std::vector<std::string> files = Delivered();
    ASSERT_EQ(files.size(), 1u);
    ParsedMail mail = Read(files[0]);
    ASSERT_EQ(mail.error, "");
    EXPECT_EQ(mail.to_addresses, std::vector<std::string>{row.address});
  }

  // A number of 0 or an empty description means that the row does not pin that value. In the third
  // row the line break is shown as "?" in the description, while the display name still reads back
  // with the break in it.
  struct {
    const char* name;
    long number;
    std::string description;
  } errors[] = {
      {"田中", mail_control_error::kAmbiguousRecipient,
       "「田中」に該当する宛先が複数あります。"},
      {"山本", mail_control_error::kUnknownRecipient,
       "「山本」が見つかりません。"},
      {"田中\n一郎", mail_control_error::kInvalidRecipient,
       "「田中?一郎」は宛先として使えない文字を含みます。"},
      // Never resolves, whichever way the book turns it down.
      {"a@example.jp>, c@example.jp", 0, ""},
      {"<a@example.jp> SIZE=10", 0, ""},
  };
  for (const auto& row : errors) {
    SCOPED_TRACE(row.name);
    ClearAll(*c.messages);
    MailFailure failure = AddAndResolve(*c.messages, row.name);
    EXPECT_TRUE(failure.failed());
    if (row.number != 0) {
      EXPECT_EQ(failure.number, row.number);
    }
    if (!row.description.empty()) {
      EXPECT_EQ(failure.description, row.description);
    }
    EXPECT_EQ(failure.kind, FailureKind::kRecipient);
    // A failed resolve must not alter the name, since Send later quotes it in its own failure.
    EXPECT_EQ(c.messages->RecipDisplayName(), row.name);
  }
}

// Good and bad names alternate, so this also shows that a failed recipient does not stop the ones
// after it. Send delivers to the two resolved recipients and still reports a failure for the rest.
TEST_F(MapiTest, UnresolvedRecipientsAreLeftOutAndNamed) {
  MailControls c = Make();
  ASSERT_TRUE(Open(c)) << failures_.failure().description;
  c.messages->SetMsgSubject("会議のお知らせ");
  c.messages->SetMsgNoteText("皆様\r資料は当日配布します。\r");
  EXPECT_FALSE(AddAndResolve(*c.messages, "田中 一郎").failed());
  EXPECT_TRUE(AddAndResolve(*c.messages, "山本").failed());
  EXPECT_FALSE(AddAndResolve(*c.messages, "ケン").failed());
  EXPECT_TRUE(AddAndResolve(*c.messages, "田中").failed());
  // The last resolve left its own failure in the record; cleared here, so what is read below comes
  // from Send.
  failures_.Clear();
  c.messages->Send();
  // Send reports one number for all the names it left out. 「田中」 was ambiguous when resolved, yet
  // it is listed here under the unknown number, after 「山本」 in the order they were added.
  EXPECT_EQ(failures_.failure().number, mail_control_error::kUnknownRecipient);
  EXPECT_EQ(failures_.failure().kind, FailureKind::kRecipient);
  EXPECT_NE(failures_.failure().description.find("「山本」、「田中」"),
            std::string::npos)
      << failures_.failure().description;

  c.messages->Settle();
  std::vector<std::string> files = Delivered();
  ASSERT_EQ(files.size(), 1u);
  ParsedMail mail = Read(files[0]);
  ASSERT_EQ(mail.error, "");
  // "ケン" was typed, but the header carries the name from the address book.
  EXPECT_EQ(mail.to_names, (std::vector<std::string>{"田中 一郎", "佐藤 健"}));
  EXPECT_EQ(mail.to_addresses,
            (std::vector<std::string>{"ichiro.tanaka@example.jp",
                                      "ken.sato@example.jp"}));
  EXPECT_EQ(mail.from_name, "山田 太郎");
  EXPECT_EQ(mail.from_address, "taro@example.jp");
  EXPECT_EQ(mail.subject, "会議のお知らせ");
  // Each "\r" in the note text ends a line and reads back as "\n".
  EXPECT_EQ(mail.body, "皆様\n資料は当日配布します。\n");
}

TEST_F(MapiTest, NothingIsSentWithoutAResolvedRecipient) {
  struct {
    const char* label;
    std::vector<std::string> names;
    long number;
  } errors[] = {
      {"only unknown names",
       {"山本", "田中"},
       mail_control_error::kUnknownRecipient},
      {"no recipient at all", {}, mail_control_error::kNoRecipients},
  };
  MailControls c = Make();
  ASSERT_TRUE(Open(c)) << failures_.failure().description;
  for (const auto& row : errors) {
    SCOPED_TRACE(row.label);
    // The second row depends on this: with the two names of the first row still present, Send
    // would report unknown recipients instead of none.
    ClearAll(*c.messages);
    for (const std::string& name : row.names) {
      AddAndResolve(*c.messages, name);
    }
    failures_.Clear();
    c.messages->Send();
    EXPECT_EQ(failures_.failure().number, row.number);
    EXPECT_EQ(failures_.failure().kind, FailureKind::kRecipient);
    EXPECT_TRUE(Delivered().empty());
  }
}

// One message per recipient: index 0 is selected again and renamed, and the
// subject and note text stay in the compose buffer between sends.
TEST_F(MapiTest, ComposeBufferKeepsSubjectAndNoteBetweenSends) {
  MailControls c = Make();
  ASSERT_TRUE(Open(c)) << failures_.failure().description;
  c.messages->SetMsgSubject("お知らせ");
  c.messages->SetMsgNoteText("一行目\r二行目\r");
  const std::vector<std::string> names = {"田中 一郎", "鈴木", "山本"};
  std::vector<long> send_numbers;
  for (const std::string& name : names) {
    // The first round creates index 0, because the count is 0; later rounds select the same
    // recipient again, so the count stays at 1.
    c.messages->SetRecipIndex(0);
    c.messages->SetRecipDisplayName(name);
    c.messages->SetRecipType(kRecipTypeTo);
    failures_.Clear();
    c.messages->ResolveName();
    // Drops the resolve failure of "山本", so the number stored below is the one from Send, with 0
    // for success.
    failures_.Clear();
    c.messages->Send();
    send_numbers.push_back(failures_.failure().number);
    EXPECT_EQ(c.messages->RecipCount(), 1);
  }
  EXPECT_EQ(send_numbers,
            (std::vector<long>{0, 0, mail_control_error::kUnknownRecipient}));
  c.messages->Settle();
  std::vector<std::string> files = Delivered();
  // Three sends give two messages. Renaming a recipient discards its earlier address; otherwise
  // the third send would have gone to the address found for "鈴木".
  ASSERT_EQ(files.size(), 2u);
  std::vector<std::string> to;
  for (const std::string& file : files) {
    ParsedMail mail = Read(file);
    EXPECT_EQ(mail.subject, "お知らせ");
    EXPECT_EQ(mail.body, "一行目\n二行目\n");
    ASSERT_EQ(mail.to_addresses.size(), 1u);
    to.push_back(mail.to_addresses[0]);
  }
  // Sorted so that the check does not depend on the order in which the files are listed.
  std::sort(to.begin(), to.end());
  EXPECT_EQ(to, (std::vector<std::string>{"ichiro.tanaka@example.jp",
                                          "misaki@example.jp"}));
}

// Walks one pair of controls through its whole life: before sign-on, attached, detached, signed
// off, and signed on again.
TEST_F(MapiTest, SessionAndRecipientRules) {
  MailControls c = Make();
  failures_.Clear();
  c.session->SignOff();
  EXPECT_EQ(failures_.failure().number, mail_control_error::kInvalidSession);
  EXPECT_EQ(c.session->SessionID(), 0);

  ASSERT_TRUE(Open(c)) << failures_.failure().description;
  // Kept as a copy, because the control's own ID returns to 0 at sign-off while the rows below
  // still need the old one.
  const int32_t id = c.session->SessionID();
  EXPECT_NE(id, 0);
  failures_.Clear();
  c.session->SignOn();
  // A second sign-on is refused and leaves the running session and its ID as they were.
  EXPECT_EQ(failures_.failure().number, mail_control_error::kSessionExists);
  EXPECT_EQ(c.session->SessionID(), id);

  // The rows run in order, and each starts from the state the one before it left. The recipient
  // count goes from 0 to 1 and 2 with the two creates, then back to 1 and 0 with the deletes, so
  // the third delete has nothing to remove. Moving or dropping a row changes what the later ones
  // should report.
  struct {
    const char* label;
    std::function<void()> operation;
    long number;
  } cases[] = {
      {"attach to another id", [&] { c.messages->SetSessionID(id + 1); },
       mail_control_error::kInvalidSession},
      {"an index past the end", [&] { c.messages->SetRecipIndex(1); },
       mail_control_error::kInvalidRecipient},
      {"a negative index", [&] { c.messages->SetRecipIndex(-1); },
       mail_control_error::kInvalidRecipient},
      {"create index 0", [&] { c.messages->SetRecipIndex(0); }, 0},
      {"a copy type", [&] { c.messages->SetRecipType(2); },
       mail_control_error::kBadRecipType},
      {"create index 1", [&] { c.messages->SetRecipIndex(1); }, 0},
      {"delete the selected", [&] { c.messages->DeleteRecipient(); }, 0},
      {"delete the last", [&] { c.messages->DeleteRecipient(); }, 0},
      {"delete with none left", [&] { c.messages->DeleteRecipient(); },
       mail_control_error::kInvalidRecipient},
      {"detach", [&] { c.messages->SetSessionID(0); }, 0},
      {"resolve while detached",
       [&] {
         // Creating a recipient works without a session. This one is never deleted, which is why
         // the count is 1 at the end, even after sign-off.
         c.messages->SetRecipIndex(0);
         c.messages->SetRecipDisplayName("a@example.jp");
         c.messages->ResolveName();
       },
       mail_control_error::kInvalidSession},
      {"send while detached", [&] { c.messages->Send(); },
       mail_control_error::kInvalidSession},
      {"reattach", [&] { c.messages->SetSessionID(id); }, 0},
      {"sign off", [&] { c.session->SignOff(); }, 0},
      {"send after sign-off", [&] { c.messages->Send(); },
       mail_control_error::kInvalidSession},
      {"the old id after sign-off", [&] { c.messages->SetSessionID(id); },
       mail_control_error::kInvalidSession},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    failures_.Clear();
    row.operation();
    EXPECT_EQ(failures_.failure().number, row.number)
        << failures_.failure().description;
  }
  EXPECT_EQ(c.session->SessionID(), 0);
  EXPECT_EQ(c.messages->RecipCount(), 1);
  EXPECT_TRUE(Delivered().empty());

  // A new session gets a new id; the messages control follows it.
  ASSERT_TRUE(Open(c)) << failures_.failure().description;
  EXPECT_NE(c.session->SessionID(), id);
}

// Each row has one broken setting and must fail at sign-on, not at the first send. The session ID
// stays 0, and the description names the offending value, so that a user can find it in the
// profile.
TEST_F(MapiTest, BadProfilesFailSignOn) {
  // A regular file used as a parent folder: no folder can be created below it, whatever the user's
  // rights.
  const std::string plain_file = folder_ + "/plain";
  WriteFile(plain_file, "x");
  const std::string script = folder_ + "/not-executable";
  WriteFile(script, "#!/bin/sh\nexit 0\n");
  // The row needs a program that exists but has no execute bit, so the mode is set here instead of
  // relying on what WriteFile gives.
  chmod(script.c_str(), 0644);
  // Gives the charset row a readable address book, leaving the charset as its only problem. It has
  // to follow the lines of the [Mail] section.
  const std::string book = "addressbook=" + kContacts + "\n";
  // A FIFO nobody writes to: reading it blindly would hang sign-on.
  const std::string fifo = folder_ + "/book.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct {
    const char* label;
    std::string profile;
    std::vector<std::string> mentions;  // each appears in the description
  } errors[] = {
      {"unknown transport", "[Mail]\ntransport=pigeon\n", {"pigeon"}},
      {"unreadable address book",
       "[Mail]\naddressbook=" + folder_ + "/missing.vcf\n",
       {"missing.vcf", "addressbook"}},
      {"sendmail program missing",
       "[Mail]\ntransport=sendmail\n[Sendmail]\nprogram=" + folder_ +
           "/no-sendmail\n",
       {"no-sendmail"}},
      {"sendmail program not executable",
       "[Mail]\ntransport=sendmail\n[Sendmail]\nprogram=" + script + "\n",
       {"not-executable"}},
      {"outbox under a regular file",
       "[Outbox]\nfolder=" + plain_file + "/outbox\n",
       {"plain"}},
      {"invalid From",
       "[Mail]\nfrom=山田 <taro at example.jp>\n",
       {"[Mail] from=", "taro at example.jp"}},
      {"two senders",
       "[Mail]\nfrom=a@example.jp, b@example.jp\n",
       {"from=a@example.jp, b@example.jp"}},
      {"unknown charset",
       "[Mail]\ncharset=shift_jis\n" + book,
       {"charset=shift_jis"}},
      {"typo in a key",
       "[Mail]\ntrasnport=smtp\n",
       {"mailprofile.ini の 2 行目", "trasnport"}},
      {"address book is a FIFO",
       "[Mail]\naddressbook=" + fifo + "\n",
       {"book.fifo", "普通のファイルではありません", "addressbook"}},
      {"address book is a folder",
       "[Mail]\naddressbook=" + folder_ + "\n",
       {"Is a directory", "addressbook"}},
  };
  for (const auto& row : errors) {
    SCOPED_TRACE(row.label);
    WriteProfile(row.profile);
    MailControls c = Make();
    failures_.Clear();
    c.session->SignOn();
    EXPECT_TRUE(failures_.failed());
    EXPECT_EQ(failures_.failure().kind, FailureKind::kGeneral);
    // The exact number is left open; it only has to differ from 0, which stands for no failure.
    EXPECT_NE(failures_.failure().number, 0);
    EXPECT_EQ(c.session->SessionID(), 0);
    for (const std::string& mention : row.mentions) {
      EXPECT_NE(failures_.failure().description.find(mention),
                std::string::npos)
          << failures_.failure().description;
    }
  }
}

// An address that starts with "-" is refused by the sendmail transport
// alone, when it is resolved: it is reported for itself and the message
// still goes to the others. The outbox takes it.
TEST_F(MapiTest, SendmailRefusesAnAddressStartingWithADash) {
  // The fixture program gets this path through the environment. The checks after the loop expect
  // its arguments there, each ended by a NUL byte. The variable is set for the whole test, so it
  // covers every run of the program.
  const std::string record = folder_ + "/record";
  testing::ScopedEnv record_env("TAVRIN_TEST_RECORD", record.c_str());
  const std::string sendmail =
      std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/sendmail/record.sh";
  // dash_refused drives both expectations, the one for resolving the address and the one for the
  // send that follows.
  struct {
    const char* label;
    std::string profile;
    bool dash_refused;
  } cases[] = {
      {"sendmail",
       "[Mail]\nfrom=taro@example.jp\ntransport=sendmail\n[Sendmail]\n"
       "program=" +
           sendmail + "\n",
       true},
      {"outbox",
       "[Mail]\nfrom=taro@example.jp\n[Outbox]\nfolder=" + outbox_ + "\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteProfile(c.profile);
    MailControls controls = Make();
    ASSERT_TRUE(Open(controls)) << failures_.failure().description;
    controls.messages->SetMsgSubject("s");
    controls.messages->SetMsgNoteText("b\r");
    EXPECT_FALSE(AddAndResolve(*controls.messages, "a@example.jp").failed());
    // Added between two good addresses, to show that the one after it is still accepted. The
    // result is kept in a copy because the next call clears the record.
    MailFailure dash = AddAndResolve(*controls.messages, "-oQ@example.jp");
    EXPECT_FALSE(AddAndResolve(*controls.messages, "c@example.jp").failed());
    EXPECT_EQ(dash.failed(), c.dash_refused);
    if (c.dash_refused) {
      EXPECT_EQ(dash.kind, FailureKind::kRecipient);
      EXPECT_NE(dash.description.find("-oQ@example.jp"), std::string::npos)
          << dash.description;
    }
    failures_.Clear();
    controls.messages->Send();
    // With sendmail the send reports the address it left out although the message went to the
    // other two; with the outbox nothing is left out.
    EXPECT_EQ(failures_.failed(), c.dash_refused)
        << failures_.failure().description;
    controls.session->SignOff();
  }
  // The program got the message for the two others only, after "--".
  const std::string args = testing::ReadWholeFile(record);
  // Built by count, because a "\0" literal would convert to an empty string.
  const std::string nul(1, '\0');
  // The NUL bytes make this match whole arguments: "--" comes directly before the two addresses,
  // and nothing stands between them.
  EXPECT_NE(args.find("--" + nul + "a@example.jp" + nul + "c@example.jp" + nul),
            std::string::npos);
  EXPECT_EQ(args.find("-oQ"), std::string::npos);
  std::vector<std::string> files = Delivered();
  // Just the outbox round writes here, and its message carries all three addresses in the order
  // they were added.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Read(files[0]).to_addresses,
            (std::vector<std::string>{"a@example.jp", "-oQ@example.jp",
                                      "c@example.jp"}));
}

TEST_F(MapiTest, NoProfileMeansTheDefaultOutbox) {
  const std::string home = folder_ + "/home";
  mkdir(home.c_str(), 0700);
  // HOME and XDG_DATA_HOME both point into the temporary folder, so the test neither reads nor
  // fills the real user's mail folders.
  testing::ScopedEnv home_env("HOME", home.c_str());
  testing::ScopedEnv data_env("XDG_DATA_HOME", (folder_ + "/data").c_str());
  // Changed before Make, which passes the path on. A profile that does not exist is not an error,
  // unlike one with a bad setting.
  profile_ = folder_ + "/no-such-profile.ini";
  MailControls c = Make();
  ASSERT_TRUE(Open(c)) << failures_.failure().description;
  AddAndResolve(*c.messages, "a@example.jp");
  c.messages->SetMsgSubject("s");
  c.messages->SetMsgNoteText("b\r");
  failures_.Clear();
  c.messages->Send();
  EXPECT_FALSE(failures_.failed()) << failures_.failure().description;
  c.messages->Settle();
  // The default outbox lies below XDG_DATA_HOME. The data folder was not created by the test, so
  // the program has to make the whole path itself.
  outbox_ = folder_ + "/data/tavrin/outbox";
  std::vector<std::string> files = Delivered();
  ASSERT_EQ(files.size(), 1u);
  ParsedMail mail = Read(files[0]);
  EXPECT_EQ(mail.to_addresses, (std::vector<std::string>{"a@example.jp"}));
  // The sender is the login name at this host (or at localhost).
  EXPECT_NE(mail.from_address.find('@'), std::string::npos);
}

}  // namespace
}  // namespace tavrin
