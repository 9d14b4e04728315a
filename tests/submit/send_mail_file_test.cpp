// SendMailFile's call sequence against a recording double of the two mail
// controls, with real mail files read by ReadMailFile.
#include "submit/send_mail_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/report.h"
#include "tests/support/files.h"

namespace tavrin {
namespace {

using testing::WriteFile;

// The id SessionID() gives while signed on. Opening() and one plan in CallSequences spell it out
// as "SetSessionID 7", so a new value has to go there too.
constexpr int32_t kSession = 7;

// One call to fail: the n-th call (1-based; 0 = every one) whose log text is
// call records failure; a failed resolve may also change the name that reads
// back afterwards.
struct PlannedFailure {
  // Compared with the whole logged line, arguments included: "SetSessionID 7" hits the attach and
  // leaves the later "SetSessionID 0" alone.
  std::string call;
  int occurrence = 0;
  MailFailure failure;
  std::string read_back;  // empty: the name stays as written
};

// Both controls in one object: every operation that changes something is
// logged as text, reads are not. Recipients are kept as names so that
// RecipCount and the display-name read-back behave like the real buffer.
class RecordingControls : public SessionControl, public MessagesControl {
 public:
  // failures must be the record that SendMailFile is given as well, and must outlive the controls:
  // the logged operations return void, so a planned failure reaches the code under test through
  // that record. initial_recipients fills the buffer with that many entries named "old".
  RecordingControls(FailureRecord& failures, std::vector<PlannedFailure> plan,
                    int initial_recipients = 0)
      : failures_(failures),
        plan_(std::move(plan)),
        names_(initial_recipients, "old") {}

  std::vector<std::string> log;

  // Log gives null when no failure was planned, so SessionID() turns non-zero only after a sign-on
  // that worked.
  void SignOn() override {
    if (!Log("SignOn")) signed_on_ = true;
  }
  // The session ends here even when the plan fails the call; the failure shows in the record
  // alone.
  void SignOff() override {
    Log("SignOff");
    signed_on_ = false;
  }
  int32_t SessionID() const override { return signed_on_ ? kSession : 0; }
  void SetSessionID(int32_t id) override {
    Log("SetSessionID " + std::to_string(id));
  }
  void SetMsgIndex(int32_t index) override {
    Log("SetMsgIndex " + std::to_string(index));
  }
  void SetMsgSubject(std::string subject) override {
    Log("SetMsgSubject " + subject);
  }
  void SetMsgNoteText(LineText text) override {
    Log("SetMsgNoteText " + text.str());
  }
  int32_t RecipCount() const override {
    return static_cast<int32_t>(names_.size());
  }
  // An index equal to the count appends an entry, as 0 does on an empty buffer and then 1 and 2
  // for the next names. A smaller one selects an existing entry, whose name is then overwritten. A
  // larger one appends nothing, and names_.at() throws at the next naming. A planned failure
  // returns first, so buffer and selection stay as they were.
  void SetRecipIndex(int32_t index) override {
    if (Log("SetRecipIndex " + std::to_string(index))) return;
    if (index == RecipCount()) names_.emplace_back();
    index_ = index;
  }
  void SetRecipDisplayName(std::string name) override {
    if (!Log("SetRecipDisplayName " + name)) names_.at(index_) = name;
  }
  std::string RecipDisplayName() const override { return names_.at(index_); }
  void SetRecipType(int32_t type) override {
    Log("SetRecipType " + std::to_string(type));
  }
  // The name changes during the resolve, so a report that says "佐藤?" shows that SendMailFile reads
  // the name back afterwards instead of quoting the mail file.
  void ResolveName() override {
    const PlannedFailure* failed = Log("ResolveName");
    if (failed && !failed->read_back.empty()) {
      names_.at(index_) = failed->read_back;
    }
  }
  void Send() override { Log("Send"); }
  // Erasing leaves index_ where it is: with index_ 0 the next old entry slides into its place, so
  // two old entries go in two calls without a SetRecipIndex between them. index_ must be below the
  // count here, as erase needs an existing entry.
  void DeleteRecipient() override {
    if (!Log("DeleteRecipient")) names_.erase(names_.begin() + index_);
  }

 private:
  // Logs the call and fails it when the plan says so; returns the planned
  // failure that hit, if any.
  const PlannedFailure* Log(const std::string& call) {
    // Logged before the plan is looked at, so a call that fails still appears in the sequence.
    log.push_back(call);
    // Counted per text, starting from the map's 0. With Plan("Send", 2, ...) the first Send counts
    // 1 and passes, the second counts 2 and fails.
    int seen = ++counts_[call];
    for (const PlannedFailure& planned : plan_) {
      if (planned.call == call &&
          (planned.occurrence == 0 || planned.occurrence == seen)) {
        failures_.Record(planned.failure);
        // The first matching entry wins. The pointer goes into plan_, which does not change after
        // construction, so ResolveName can still read read_back from it.
        return &planned;
      }
    }
    return nullptr;
  }

  FailureRecord& failures_;
  std::vector<PlannedFailure> plan_;
  std::vector<std::string> names_;
  // Starts at 0 so that old recipients can be deleted before any index has been set.
  std::size_t index_ = 0;
  std::map<std::string, int> counts_;
  bool signed_on_ = false;
};

PlannedFailure Plan(std::string call, int occurrence, MailFailure failure,
                    std::string read_back = "") {
  return PlannedFailure{std::move(call), occurrence, std::move(failure),
                        std::move(read_back)};
}

// The calls of one recipient: select (or create) it, name it, make it a
// primary recipient, resolve it.
std::vector<std::string> RecipientCalls(int index, const std::string& name) {
  // The four calls are expected even where the resolve fails, so the failing cases use the same
  // lists as the plain ones.
  return {"SetRecipIndex " + std::to_string(index),
          "SetRecipDisplayName " + name, "SetRecipType 1", "ResolveName"};
}

std::vector<std::string> Opening(const std::string& subject,
                                 const std::string& note) {
  // The order matters beyond the comparison of whole logs: SignatureCombinations reads the note as
  // log[4], the fifth call here.
  return {"SignOn", "SetSessionID 7", "SetMsgIndex -1",
          "SetMsgSubject " + subject, "SetMsgNoteText " + note};
}

std::vector<std::string> Concat(
    std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The detach follows a sign-off that worked. The case with a failed sign-off therefore lists
// "SignOff" by itself instead of using this.
const std::vector<std::string> kClosing = {"SignOff", "SetSessionID 0"};

MailFailure Failure(long number, const std::string& description,
                    FailureKind kind = FailureKind::kGeneral) {
  return MailFailure{number, description, kind};
}

class SendMailFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::MakeTempFolder("send_mail_file");
    mail_ = folder_ + "/mail.txt";
    // Two TO lines, the first with two names, make three recipients in file order. The blanks
    // around a name are dropped, unlike the one in the subject. kSubject, kBody and the expected
    // call lists depend on this text.
    WriteFile(mail_,
              "TO: 田中; 佐藤\nTO: 鈴木\nSUB: 定例会議\n皆様\n会議です。\n");
    sign_ = folder_ + "/sig.txt";
    WriteFile(sign_, "--\n山田\n");
    previous_ = SetReporter(&reporter_);
    // The outcomes are kept outside the fixture, so those of an earlier test could still be there.
    ResetOutcomes();
  }
  // Puts back the reporter that SetReporter handed over in SetUp; reporter_ is destroyed with the
  // fixture and must not stay installed.
  void TearDown() override { SetReporter(previous_); }

  std::string folder_, mail_, sign_;
  CollectingReporter reporter_;
  Reporter* previous_ = nullptr;
};

// The subject is the rest of the "SUB:" line as written, its space too.
const std::string kSubject = " 定例会議";
// The lines after "SUB:", each LF turned into a CR, the last one too.
const std::string kBody = "皆様\r会議です。\r";

// The mail file is the same throughout; a case varies the mode, the planned failures and the old
// recipients. The expected calls show what a failure stops: a failed sign-on ends the run at once
// and a failed sign-off drops the detach, while a failed resolve, send or attach leaves the other
// calls in place.
TEST_F(SendMailFileTest, CallSequences) {
  const auto one_send_three = Concat({Opening(kSubject, kBody),
                                      RecipientCalls(0, "田中"),
                                      RecipientCalls(1, "佐藤"),
                                      RecipientCalls(2, "鈴木"),
                                      {"Send"},
                                      kClosing});
  // One message each reuses index 0. The double's Send does not empty its buffer, so after 田中 the
  // count is 1 and index 0 selects that entry again, to be overwritten with 佐藤.
  const auto each = Concat({Opening(kSubject, kBody),
                            RecipientCalls(0, "田中"),
                            {"Send"},
                            RecipientCalls(0, "佐藤"),
                            {"Send"},
                            RecipientCalls(0, "鈴木"),
                            {"Send"},
                            kClosing});
  struct {
    const char* label;
    int16_t send_each;
    std::vector<PlannedFailure> plan;
    // With 2 and a delete that fails, both "old" entries stay. Indexes 0 and 1 then overwrite
    // them, and 2 equals the count and appends, so the recipient calls are the same as on an empty
    // buffer.
    int initial_recipients;
    std::vector<std::string> calls;
    // The error number is written with a place for its sign: 7 gives ":  7" with two spaces, -3
    // gives ": -3" with one.
    std::vector<std::string> reports;
    // For a failed Send the kind decides: kTemporary gives kSendTemporary, kPermanent gives
    // kRecipientFailed, as an unknown or ambiguous name does at the resolve. The failed delete and
    // the failed attach leave no outcome.
    std::vector<Outcome> outcomes;
    // Stays 0 when a resolve or a send failed, so a caller learns of those from the outcomes; -1
    // is for a failed sign-on or sign-off.
    int16_t result;
  } cases[] = {
      {"one message for all", 0, {}, 0, one_send_three, {}, {}, 0},
      {"one message each", 1, {}, 0, each, {}, {}, 0},
      {"a failed resolve still sends and signs off",
       0,
       {Plan("ResolveName", 2,
             Failure(mail_control_error::kUnknownRecipient, "不明",
                     FailureKind::kRecipient),
             "佐藤?")},
       0,
       one_send_three,
       {"佐藤?のアドレスが不明です。"},
       {Outcome::kRecipientFailed},
       0},
      {"each mode: a failed resolve still tries that send",
       1,
       {Plan("ResolveName", 1,
             Failure(mail_control_error::kAmbiguousRecipient, "複数",
                     FailureKind::kRecipient))},
       0,
       each,
       {"田中のアドレスが不明です。"},
       {Outcome::kRecipientFailed},
       0},
      {"a failed send reads its number after two spaces",
       0,
       {Plan("Send", 1,
             Failure(7, "接続が切れました", FailureKind::kTemporary))},
       0,
       one_send_three,
       {"送信中にエラーが発生しました:  7"},
       {Outcome::kSendTemporary},
       0},
      {"each mode: a failed send goes on with the next recipient",
       1,
       {Plan("Send", 2, Failure(550, "拒否", FailureKind::kPermanent))},
       0,
       each,
       {"送信中にエラーが発生しました:  550"},
       {Outcome::kRecipientFailed},
       0},
      {"a negative error number carries its own sign",
       0,
       {Plan("Send", 1, Failure(-3, "x", FailureKind::kPermanent))},
       0,
       one_send_three,
       {"送信中にエラーが発生しました: -3"},
       {Outcome::kRecipientFailed},
       0},
      {"failed sign-on touches nothing else",
       0,
       {Plan(
           "SignOn", 1,
           Failure(mail_control_error::kLoginFail, "プロファイルが不正です"))},
       0,
       {"SignOn"},
       {"ログオンに失敗しました: プロファイルが不正です"},
       {Outcome::kSignOnFailed},
       -1},
      {"failed sign-off: no detach, result -1",
       0,
       {Plan("SignOff", 1,
             Failure(mail_control_error::kFailure, "閉じられません"))},
       0,
       Concat({Opening(kSubject, kBody),
               RecipientCalls(0, "田中"),
               RecipientCalls(1, "佐藤"),
               RecipientCalls(2, "鈴木"),
               {"Send", "SignOff"}}),
       {"ログオフに失敗しました。: 閉じられません"},
       {Outcome::kSignOffFailed},
       -1},
      {"old recipients are cleared first",
       0,
       {},
       2,
       Concat({Opening(kSubject, kBody),
               {"DeleteRecipient", "DeleteRecipient"},
               RecipientCalls(0, "田中"),
               RecipientCalls(1, "佐藤"),
               RecipientCalls(2, "鈴木"),
               {"Send"},
               kClosing}),
       {},
       {},
       0},
      {"a failed delete ends the clearing, the run goes on unreported",
       0,
       {Plan("DeleteRecipient", 1, Failure(mail_control_error::kFailure, "x")),
        Plan("SetSessionID 7", 1,
             Failure(mail_control_error::kInvalidSession, "y"))},
       2,
       Concat({Opening(kSubject, kBody),
               {"DeleteRecipient"},
               RecipientCalls(0, "田中"),
               RecipientCalls(1, "佐藤"),
               RecipientCalls(2, "鈴木"),
               {"Send"},
               kClosing}),
       {},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The fixture is built once per test, not per case, so texts and outcomes of the case before
    // would otherwise be compared again.
    reporter_.texts.clear();
    ResetOutcomes();
    // New for each case, so that a failure planned for one run cannot be taken for one of the
    // next.
    FailureRecord failures;
    RecordingControls controls(failures, c.plan, c.initial_recipients);
    SendRequest request{mail_, "", 0, c.send_each};
    MailData data;
    // The same object is passed as session and as messages, which puts the calls on both into one
    // log and makes their relative order testable.
    int16_t result = SendMailFile(request, controls, controls, failures, data);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(controls.log, c.calls);
    EXPECT_EQ(reporter_.texts, c.reports);
    EXPECT_EQ(ReportedOutcomes(), c.outcomes);
  }
}

// Empty pieces of the lists (a trailing "; ", ";;", a "TO:" of spaces) name
// nobody: the controls never see them and nothing is reported.
TEST_F(SendMailFileTest, EmptyPiecesAreNoRecipients) {
  // Replaces the file from SetUp. The same three names remain between the empty pieces, so the
  // expected indexes run 0, 1, 2 without a gap.
  WriteFile(mail_,
            "TO: 田中; ;佐藤; \nTO:   \nTO: 鈴木; \nSUB: 定例会議\n皆様\n"
            "会議です。\n");
  struct {
    int16_t send_each;
    std::vector<std::string> calls;
  } cases[] = {
      {0, Concat({Opening(kSubject, kBody),
                  RecipientCalls(0, "田中"),
                  RecipientCalls(1, "佐藤"),
                  RecipientCalls(2, "鈴木"),
                  {"Send"},
                  kClosing})},
      {1, Concat({Opening(kSubject, kBody),
                  RecipientCalls(0, "田中"),
                  {"Send"},
                  RecipientCalls(0, "佐藤"),
                  {"Send"},
                  RecipientCalls(0, "鈴木"),
                  {"Send"},
                  kClosing})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.send_each);
    reporter_.texts.clear();
    ResetOutcomes();
    FailureRecord failures;
    RecordingControls controls(failures, {}, 0);
    SendRequest request{mail_, "", 0, c.send_each};
    MailData data;
    EXPECT_EQ(SendMailFile(request, controls, controls, failures, data), 0);
    EXPECT_EQ(controls.log, c.calls);
    EXPECT_TRUE(reporter_.texts.empty());
    EXPECT_TRUE(ReportedOutcomes().empty());
  }
}

// Both failures hit one run: the resolve of 田中 first, then the single Send. The reports keep that
// order, with the mail system's description in details and the fixed wording in texts, and the
// result is still 0.
TEST_F(SendMailFileTest, ReportsCarryTheMailSystemsDescription) {
  FailureRecord failures;
  RecordingControls controls(
      failures,
      {Plan("ResolveName", 1,
            Failure(mail_control_error::kUnknownRecipient,
                    "「田中」が見つかりません。", FailureKind::kRecipient)),
       Plan("Send", 1,
            Failure(75, "一時的なエラー", FailureKind::kTemporary))});
  SendRequest request{mail_, "", 0, 0};
  MailData data;
  EXPECT_EQ(SendMailFile(request, controls, controls, failures, data), 0);
  // An ASSERT, as texts[1] is read next and must exist.
  ASSERT_EQ(reporter_.texts.size(), 2u);
  EXPECT_EQ(reporter_.texts[1], "送信中にエラーが発生しました:  75");
  EXPECT_EQ(reporter_.details,
            (std::vector<std::string>{"「田中」が見つかりません。",
                                      "一時的なエラー"}));
}

// A mail system whose results come later: each Send's failure is only
// known at the next Send, the last ones at Settle. Every one is reported,
// in order, none lost when two come at once, all before the sign-off.
class LateControls : public RecordingControls {
 public:
  // The base's failures_ is private, so the same record is kept here a second time. hold is how
  // many results stay back after a Send; 0 would release each within its own Send.
  LateControls(FailureRecord& failures, int hold)
      : RecordingControls(failures, {}), failures_(failures), hold_(hold) {}
  // Each Send yields a failure, numbered by sends_ so that the order of the reports can be
  // checked. With hold 1, the first Send keeps result 1 back, and the second makes two held and
  // releases result 1.
  void Send() override {
    RecordingControls::Send();
    held_.push_back(Failure(75, "宛先 " + std::to_string(++sends_) + " 失敗",
                            FailureKind::kTemporary));
    while (static_cast<int>(held_.size()) > hold_) Release();
  }
  // Hands over one failure per call, oldest first, and false once none is left. When several are
  // released together, the caller has to ask again until it gets false, or the rest go unreported.
  bool TakeLateFailure() override {
    if (late_.empty()) return false;
    failures_.Record(late_.front());
    late_.erase(late_.begin());
    return true;
  }
  // Logged so that its place before the sign-off can be checked. RecordingControls does not log
  // it, which is why the lists in CallSequences have no "Settle".
  void Settle() override {
    log.push_back("Settle");
    while (!held_.empty()) Release();
  }

 private:
  void Release() {
    late_.push_back(held_.front());
    held_.erase(held_.begin());
  }
  FailureRecord& failures_;
  int hold_;
  int sends_ = 0;
  // Two queues, oldest at the front: held_ has results not yet known to the caller, late_ those
  // released but not yet taken.
  std::vector<MailFailure> held_, late_;
};

TEST_F(SendMailFileTest, LateResultsAreEachReportedBeforeTheSignOff) {
  struct {
    const char* name;
    int16_t send_each;
    // With three sends, 1 releases results 1 and 2 at the second and third Send and leaves 3 for
    // Settle; 5 is more than there are sends, so three come together at Settle.
    int hold;  // results held back at a time
    std::vector<std::string> details;
  } cases[] = {
      {"one message, its result at Settle", 0, 1, {"宛先 1 失敗"}},
      {"one message a recipient, results one send late",
       1,
       1,
       {"宛先 1 失敗", "宛先 2 失敗", "宛先 3 失敗"}},
      {"one message a recipient, all at Settle",
       1,
       5,
       {"宛先 1 失敗", "宛先 2 失敗", "宛先 3 失敗"}},
  };
  for (const auto& c : cases) {
    reporter_.texts.clear();
    // Cleared as well, since this test compares the details and they would add up over the cases.
    reporter_.details.clear();
    FailureRecord failures;
    LateControls controls(failures, c.hold);
    SendRequest request{mail_, "", 0, c.send_each};
    MailData data;
    EXPECT_EQ(SendMailFile(request, controls, controls, failures, data), 0)
        << c.name;
    EXPECT_EQ(reporter_.details, c.details) << c.name;
    auto settle = std::find(controls.log.begin(), controls.log.end(), "Settle");
    auto sign_off =
        std::find(controls.log.begin(), controls.log.end(), "SignOff");
    // If Settle was not called, settle is the end of the log, which is before nothing, and the
    // check fails.
    EXPECT_TRUE(settle < sign_off) << c.name;
  }
}

TEST_F(SendMailFileTest, SignatureCombinations) {
  // The signature follows the body directly, its line ends turned into CR like the body's.
  const std::string kSigned = kBody + "--\r山田\r";
  struct {
    const char* label;
    std::string sign_file;
    int16_t sign_flag;
    std::string note;
    // A signature that cannot be opened is reported, but the mail still goes out without it and
    // the result is 0.
    std::vector<Outcome> outcomes;
  } cases[] = {
      {"no signature file, flag on", "", 1, kBody, {}},
      {"signature file, flag off", sign_, 0, kBody, {}},
      {"signature file, flag on", sign_, 1, kSigned, {}},
      {"missing signature file",
       folder_ + "/missing-sig.txt",
       1,
       kBody,
       {Outcome::kSignatureUnopenable}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reporter_.texts.clear();
    ResetOutcomes();
    FailureRecord failures;
    RecordingControls controls(failures, {});
    SendRequest request{mail_, c.sign_file, c.sign_flag, 0};
    MailData data;
    EXPECT_EQ(SendMailFile(request, controls, controls, failures, data), 0);
    // Stops the case when the log is too short for log[4] to exist.
    ASSERT_GE(controls.log.size(), 5u);
    EXPECT_EQ(controls.log[4], "SetMsgNoteText " + c.note);
    EXPECT_EQ(ReportedOutcomes(), c.outcomes);
    EXPECT_EQ(reporter_.texts.size(), c.outcomes.size());
    // The detach as last call shows that the run went through to its end, the missing signature
    // included.
    EXPECT_EQ(controls.log.back(), "SetSessionID 0");
  }
}

TEST_F(SendMailFileTest, UnreadableMailFileNeverSignsOn) {
  struct {
    const char* label;
    std::string mail_file;
    Outcome outcome;
  } errors[] = {
      {"missing file", folder_ + "/missing.txt", Outcome::kMailFileUnopenable},
      {"a folder", folder_, Outcome::kMailFileUnopenable},
      {"no subject line", folder_ + "/nosub.txt", Outcome::kFieldError},
  };
  // The table above holds just the path; the file has to exist by the time the loop runs.
  WriteFile(folder_ + "/nosub.txt", "TO: 田中\n本文\n");
  for (const auto& c : errors) {
    SCOPED_TRACE(c.label);
    ResetOutcomes();
    FailureRecord failures;
    RecordingControls controls(failures, {});
    SendRequest request{c.mail_file, "", 0, 0};
    MailData data;
    EXPECT_EQ(SendMailFile(request, controls, controls, failures, data), -1);
    // The mail file is read before the controls are used: not even SignOn may appear.
    EXPECT_TRUE(controls.log.empty());
    // front() needs at least one outcome, hence the ASSERT.
    ASSERT_FALSE(ReportedOutcomes().empty());
    EXPECT_EQ(ReportedOutcomes().front(), c.outcome);
  }
}

}  // namespace
}  // namespace tavrin
