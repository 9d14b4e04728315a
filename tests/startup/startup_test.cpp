/*
 * StartUp is run end to end against fake mail controls, real files in a temporary folder and a
 * collecting reporter. It either sends the mail and returns an exit status, or returns nothing
 * after loading the stored settings into the form for the settings window. StartUpRun does the
 * whole run in its constructor, so a test prepares its files first and then reads the form, the
 * Recording, the reports and the status. The settings file must come through both modes unchanged.
 */
#include "startup/startup.h"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/mail_controls.h"
#include "common/mail_data.h"
#include "common/mail_failure.h"
#include "common/report.h"
#include "gtest/gtest.h"
#include "settings/frm_main.h"
#include "tests/support/files.h"

namespace tavrin {
namespace {

using testing::MakeTempFolder;
using testing::ReadWholeFile;
using testing::WriteFile;
using Names = std::vector<std::string>;

// What the mail controls were asked to do.
struct Recording {
  int sign_ons = 0;
  int sign_offs = 0;
  std::string subject;
  std::string note;
  std::vector<Names> sends;  // the recipients of each send, in order
};

class RecordingSession : public SessionControl {
 public:
  explicit RecordingSession(Recording& recording) : recording_(recording) {}
  void SignOn() override {
    ++recording_.sign_ons;
    open_ = true;
  }
  void SignOff() override {
    ++recording_.sign_offs;
    open_ = false;
  }
  // The ID is nonzero only between SignOn and SignOff.
  int32_t SessionID() const override { return open_ ? 7 : 0; }

 private:
  Recording& recording_;
  bool open_ = false;
};

class RecordingMessages : public MessagesControl {
 public:
  RecordingMessages(Recording& recording, FailureRecord& failures)
      : recording_(recording), failures_(failures) {}
  void SetSessionID(int32_t) override {}
  void SetMsgIndex(int32_t) override {}
  void SetMsgSubject(std::string subject) override {
    recording_.subject = std::move(subject);
  }
  void SetMsgNoteText(LineText text) override {
    recording_.note = text.str();
  }
  int32_t RecipCount() const override {
    return static_cast<int32_t>(recipients_.size());
  }
  void SetRecipIndex(int32_t index) override {
    // An index equal to the count appends an empty recipient and selects it: with two recipients,
    // 2 adds a third, while 3 is recorded as a failure and leaves the selection as it was.
    if (index < 0 || index > RecipCount()) {
      failures_.Record(mail_control_error::kInvalidRecipient, "bad index",
                       FailureKind::kGeneral);
      return;
    }
    if (index == RecipCount()) recipients_.emplace_back();
    selected_ = index;
  }
  void SetRecipDisplayName(std::string name) override {
    // The selection is 0 even while the list is empty, so it must be checked before use.
    if (selected_ < RecipCount()) recipients_[selected_] = std::move(name);
  }
  std::string RecipDisplayName() const override {
    return selected_ < RecipCount() ? recipients_[selected_] : std::string();
  }
  void SetRecipType(int32_t) override {}
  void ResolveName() override {}
  // The list is copied and not cleared. A sender of one mail each has to remove or replace the
  // recipient between sends, or the next entry would still hold the earlier one.
  void Send() override { recording_.sends.push_back(recipients_); }
  void DeleteRecipient() override {
    if (selected_ < RecipCount())
      recipients_.erase(recipients_.begin() + selected_);
    // Deleting the last entry moves the selection back to the new last one: of two with 1
    // selected, 0 remains. On an emptied list it stays 0.
    if (selected_ > 0 && selected_ >= RecipCount()) --selected_;
  }

 private:
  Recording& recording_;
  FailureRecord& failures_;
  Names recipients_;
  int32_t selected_ = 0;
};

// lstat does not follow links, so a dangling link counts as existing too.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// One run of StartUp on a fresh form with recording controls, the way main
// runs it, with every report collected instead of shown.
struct StartUpRun {
  explicit StartUpRun(const std::vector<std::string>& words,
                      const std::string& settings_path) {
    // The controls keep a reference to recording, which is declared after form and so destroyed
    // before it. Their destructors must not touch it.
    form.MAPISess = std::make_unique<RecordingSession>(recording);
    form.MAPIMess =
        std::make_unique<RecordingMessages>(recording, form.MailErr);
    // The mail data is shared between runs, so recipients or text of an earlier row would
    // otherwise leak into this one.
    TheMailData() = MailData();
    Reporter* previous = SetReporter(&reporter);
    status = StartUp(form, words, settings_path);
    // The reporter is a member of this run, so the global pointer must be put back before the run
    // is destroyed.
    SetReporter(previous);
  }
  frmMain form;
  Recording recording;
  CollectingReporter reporter;
  // Empty when StartUp chose settings mode.
  std::optional<int> status;
};

class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = MakeTempFolder("startup");
    mail_ = folder_ + "/a.txt";
    sig_ = folder_ + "/sig.txt";
    ini_ = folder_ + "/config/tavrin/sendmail.ini";
    WriteFile(mail_,
              "TO: a@example.jp\nTO: b@example.jp\nSUB: x\nline 1\nline 2\n");
    WriteFile(sig_, "-- \nTaro\n");
  }
  void Store(const std::string& signflag, const std::string& sendtype) {
    // The results are ignored because later rows call Store again, when both folders already
    // exist.
    mkdir((folder_ + "/config").c_str(), 0700);
    mkdir((folder_ + "/config/tavrin").c_str(), 0700);
    WriteFile(ini_, "; mine\n[Setup]\nsignature=" + sig_ + "\nsignflag=" +
                        signflag + "\nsendtype=" + sendtype + "\n");
  }

  std::string folder_, mail_, sig_, ini_;
};

// The header lines are gone and each remaining line ends in a carriage return instead of a
// newline.
constexpr char kBody[] = "line 1\rline 2\r";
constexpr char kBodyAndSig[] = "line 1\rline 2\r-- \rTaro\r";
// One send with two recipients, against two sends with one recipient each.
const std::vector<Names> kToAll = {{"a@example.jp", "b@example.jp"}};
const std::vector<Names> kToEach = {{"a@example.jp"}, {"b@example.jp"}};

TEST_F(StartUpTest, SendModeUsesStoredSettingsAndCommandLine) {
  struct {
    const char* label;
    const char* signflag;
    const char* sendtype;
    // Words placed after the mail file. The last row shows that naming a path also turns the
    // signature on, although the stored flag is 0.
    std::vector<std::string> options;
    const char* note;
    std::vector<Names> sends;
  } cases[] = {
      {"stored: signature, one to all", "1", "0", {}, kBodyAndSig, kToAll},
      {"stored: no signature, one each", "0", "1", {}, kBody, kToEach},
      {"/s turns the stored signature off", "1", "0", {"/s"}, kBody, kToAll},
      {"-e overrides the stored type", "1", "0", {"-e"}, kBodyAndSig, kToEach},
      {"/a overrides the stored type", "0", "1", {"/a"}, kBody, kToAll},
      {"-s=path with the stored flag off",
       "0",
       "0",
       {"-s=" + sig_},
       kBodyAndSig,
       kToAll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Store(c.signflag, c.sendtype);
    const std::string stored = ReadWholeFile(ini_);
    std::vector<std::string> words = {mail_};
    words.insert(words.end(), c.options.begin(), c.options.end());

    StartUpRun run(words, ini_);
    ASSERT_TRUE(run.status.has_value());
    EXPECT_EQ(*run.status, 0);
    EXPECT_TRUE(run.reporter.texts.empty());
    // The blank after "SUB:" is kept as part of the subject.
    EXPECT_EQ(run.recording.subject, " x");
    EXPECT_EQ(run.recording.note, c.note);
    EXPECT_EQ(run.recording.sends, c.sends);
    EXPECT_EQ(run.recording.sign_ons, 1);
    EXPECT_EQ(run.recording.sign_offs, 1);
    // Send mode never writes the settings file.
    EXPECT_EQ(ReadWholeFile(ini_), stored);
  }
}

TEST_F(StartUpTest, SendModeNeverCreatesTheSettingsFile) {
  StartUpRun run({mail_, "-e"}, ini_);
  ASSERT_TRUE(run.status.has_value());
  EXPECT_EQ(*run.status, 0);
  EXPECT_EQ(run.recording.note, kBody);
  EXPECT_EQ(run.recording.sends, kToEach);
  EXPECT_FALSE(Exists(ini_));
  // The parent folder is checked as well, to catch code that makes the folders but not the file.
  EXPECT_FALSE(Exists(folder_ + "/config"));
}

TEST_F(StartUpTest, SettingsModeLoadsStoredValuesOnly) {
  // Each list lacks a leading mail file or holds a bad option. In the last one "/s=other.txt" is
  // valid and comes before the bad word, yet must not reach the form.
  const std::vector<std::string> cases[] = {
      {},
      {""},
      {"-e"},
      {"-s=other.txt", mail_},
      {mail_, "/q"},
      {mail_, "-e", "-x"},
      {mail_, "/s=other.txt", "--"},
  };
  for (const auto& words : cases) {
    std::string label;
    for (const auto& w : words) label += "[" + w + "]";
    SCOPED_TRACE("words " + label);
    Store("1", "0");
    const std::string stored = ReadWholeFile(ini_);

    StartUpRun run(words, ini_);
    EXPECT_FALSE(run.status.has_value());
    // The window shows the stored values, not the rejected options.
    EXPECT_EQ(run.form.txtSign, sig_);
    EXPECT_EQ(run.form.chkSign, 1);
    EXPECT_EQ(run.form.chkEach, 0);
    EXPECT_EQ(run.recording.sign_ons, 0);
    EXPECT_TRUE(run.recording.sends.empty());
    EXPECT_TRUE(run.reporter.texts.empty());
    EXPECT_EQ(ReadWholeFile(ini_), stored);
  }
}

TEST_F(StartUpTest, FirstRunSettingsModeHasDefaults) {
  StartUpRun run({}, ini_);
  EXPECT_FALSE(run.status.has_value());
  EXPECT_EQ(run.form.txtSign, "");
  EXPECT_EQ(run.form.chkSign, 0);
  EXPECT_EQ(run.form.chkEach, 0);
  EXPECT_FALSE(Exists(ini_));
}

TEST_F(StartUpTest, MissingMailFileEndsWithItsStatus) {
  Store("1", "0");
  StartUpRun run({folder_ + "/no such mail.txt"}, ini_);
  ASSERT_TRUE(run.status.has_value());
  EXPECT_EQ(*run.status, 66);
  EXPECT_EQ(run.reporter.texts, Names{"メールファイルが開けません。"});
  // The mail file is opened before sign-on, so a missing one never starts a session.
  EXPECT_EQ(run.recording.sign_ons, 0);
  EXPECT_TRUE(run.recording.sends.empty());
}

TEST_F(StartUpTest, OutcomesOfAnEarlierRunDoNotCount) {
  CollectingReporter earlier;
  Reporter* previous = SetReporter(&earlier);
  // If this outcome were still counted, the run below would end with 69 instead of 0.
  ReportError("earlier", Outcome::kSignOnFailed);
  SetReporter(previous);
  StartUpRun run({mail_}, ini_);
  ASSERT_TRUE(run.status.has_value());
  EXPECT_EQ(*run.status, 0);
}

}  // namespace
}  // namespace tavrin
