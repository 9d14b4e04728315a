// Tests of the sendmail transport: Debian's msmtp as the program relaying to
// the test SMTP server on 127.0.0.1, and small programs that fail in the
// ways a sendmail program does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "submit/mail_profile.h"
#include "submit/transport/transport.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_smtp_server.h"
#include "tests/support/text.h"

namespace tavrin {
namespace {

using testing::MakeTempFolder;
using testing::ReadWholeFile;
using testing::TestSmtpServer;
using testing::WriteFile;

// TAVRIN_SOURCE_DIR roots the path in the source tree, so the scripts are found whatever folder
// the test runs in.
std::string Fixture(const std::string& name) {
  return std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/sendmail/" + name;
}

// Callers hand only the .sendmail part to MakeSendmailTransport. The 60 seconds leave room for
// real work; the failure table passes 1 so that its hanging programs end soon.
MailProfile SendmailProfile(const std::string& program, int timeout = 60) {
  MailProfile profile;
  profile.transport = TransportKind::kSendmail;
  profile.sendmail.program = program;
  profile.sendmail.timeout = timeout;
  return profile;
}

// Gives the form in which the program should receive a message. Only a CR directly before an LF
// goes, so "a\rb\r\n" becomes "a\rb\n".
std::string WithLf(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The length is checked before the next character is read, so a CR at the very end is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// The NUL-ended strings of a file written by record.sh.
std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> parts;
  std::string::size_type start = 0, end;
  // Two NULs in a row give an empty string, so an empty argument would show up in the comparison.
  // Text after the last NUL is dropped: "a\0\0b" gives "a" and "".
  while ((end = text.find('\0', start)) != std::string::npos) {
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// True when this process has no child left, reaped or not.
bool NoChildren() {
  int status;
  // waitpid returns 0 while a child still runs and a process id when it reaps a dead one. Only -1
  // with ECHILD means there was none, so a zombie fails the check as well.
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

const Envelope kEnvelope = {"taro@example.jp", {"hanako@example.jp"}};

TEST(SendmailTransportTest, OpenChecksTheProgram) {
  const std::string folder = MakeTempFolder("sendmail-open");
  WriteFile(folder + "/not-executable", "#!/bin/sh\nexit 0\n", 0644);
  // Mode 0755 here and in the next two files rules out permission as the cause, so Open has to
  // look at the first line itself.
  WriteFile(folder + "/no-interpreter-line", "exit 0\n", 0755);
  WriteFile(folder + "/missing-interpreter", "#!/no/such/sh\nexit 0\n", 0755);
  WriteFile(folder + "/empty-interpreter-line", "#!\nexit 0\n", 0755);
  // A folder normally carries execute bits too, so a test of execute permission alone would let
  // that row through.
  const struct {
    const char* label;
    std::string program;
  } errors[] = {
      {"missing", folder + "/no-such-sendmail"},
      {"not executable", folder + "/not-executable"},
      {"a folder", folder},
      {"no #! line", folder + "/no-interpreter-line"},
      {"missing interpreter", folder + "/missing-interpreter"},
      {"empty #! line", folder + "/empty-interpreter-line"},
  };
  for (const auto& e : errors) {
    MailFailure failure =
        MakeSendmailTransport(SendmailProfile(e.program).sendmail)->Open();
    EXPECT_TRUE(failure.failed()) << e.label;
    EXPECT_EQ(failure.kind, FailureKind::kGeneral) << e.label;
    // The text must name both the path and the profile key, so that the user knows which setting
    // to correct.
    for (const std::string& part :
         {e.program, std::string("[Sendmail] program=")}) {
      EXPECT_NE(failure.description.find(part), std::string::npos)
          << e.label << ": " << failure.description << " lacks " << part;
    }
  }
  // The counterpart to the rows above: without it, an Open that refuses every program would pass
  // this test.
  EXPECT_FALSE(
      MakeSendmailTransport(SendmailProfile(Fixture("record.sh")).sendmail)
          ->Open()
          .failed());
}

// Each row runs one failing program with a timeout of 1 second, which is the "1 秒" the hanging
// rows look for. The last row is the exception: a program that floods standard error while it is
// being fed must still succeed, so neither side may block on the other.
TEST(SendmailTransportTest, ProgramFailuresFailTheSend) {
  // 1 << 20 is 1,048,576 bytes, far more than a Linux pipe holds by default (64 KiB). A program
  // that does not read therefore stalls the writer in the middle of the message, while the
  // 100-byte rows fit at once.
  const std::string big(1 << 20, 'x');
  const struct {
    const char* label;
    const char* program;
    std::size_t body_size;
    const char* signal;  // for killed.sh
    bool ok;
    long number;  // 0: any
    FailureKind kind;
    std::string description;  // exact, when not empty
    std::string mentions;     // in the description, when not empty
  } cases[] = {
      {"exit 75 with a message", "tempfail.sh", 100, "", false, 75,
       FailureKind::kTemporary,
       "4.3.0 キューに書き込めません。あとで送り直してください。", ""},
      {"exit 1 with a message", "permfail.sh", 100, "", false, 1,
       FailureKind::kPermanent, "sendmail: user unknown", ""},
      {"exit 67 silently", "silent_fail.sh", 100, "", false, 67,
       FailureKind::kRecipient, "", "67"},
      {"hangs after reading nothing", "hang.sh", 100, "", false, 0,
       FailureKind::kTemporary, "", "1 秒"},
      {"hangs while the message is written", "hang.sh", 1 << 20, "", false, 0,
       FailureKind::kTemporary, "", "1 秒"},
      {"ends without reading", "exit0_unread.sh", 1 << 20, "", false, 0,
       FailureKind::kPermanent, "", "exit0_unread.sh"},
      {"killed mid-message", "killed.sh", 1 << 20, "KILL", false, 0,
       FailureKind::kTemporary, "", "SIGKILL"},
      {"terminated mid-message", "killed.sh", 1 << 20, "TERM", false, 0,
       FailureKind::kTemporary, "", "SIGTERM"},
      {"floods standard error", "chatty.sh", 1 << 20, "", true, 0,
       FailureKind::kNone, "", ""},
  };
  for (const auto& c : cases) {
    // Set before Send so that the started script inherits it, and restored at the end of each
    // round so that no signal name leaks into the next row.
    testing::ScopedEnv signal("TAVRIN_TEST_SIGNAL", c.signal);
    std::unique_ptr<Transport> transport =
        MakeSendmailTransport(SendmailProfile(Fixture(c.program), 1).sendmail);
    // These programs must pass Open's checks; otherwise the row would not exercise a failure
    // during Send.
    ASSERT_FALSE(transport->Open().failed()) << c.label;
    // The header part is 14 bytes, so a body_size of 100 makes a message of 114.
    SendResult result = transport->Send(
        kEnvelope, "Subject: t\r\n\r\n" + big.substr(0, c.body_size));
    const MailFailure& f = result.failure;
    EXPECT_EQ(!f.failed(), c.ok) << c.label << ": " << f.description;
    EXPECT_EQ(f.kind, c.kind) << c.label;
    if (c.number) {
      EXPECT_EQ(f.number, c.number) << c.label;
    }
    if (!c.description.empty()) {
      EXPECT_EQ(f.description, c.description) << c.label;
    }
    if (!c.mentions.empty()) {
      EXPECT_NE(f.description.find(c.mentions), std::string::npos)
          << c.label << ": " << f.description;
    }
    // A timed-out or killed program must be reaped by the time Send returns. The check covers the
    // whole process, so a child started by the test itself and still held here would fail it too.
    EXPECT_TRUE(NoChildren()) << c.label << ": a child was left behind";
  }
}

// What the program gets: exactly -oi -f FROM -- RCPT..., never -t, and the
// message with LF line ends; an address that could pass for an option or
// carry a second line never reaches it.
TEST(SendmailTransportTest, ArgumentsAreTheEnvelopeOnly) {
  const std::string folder = MakeTempFolder("sendmail-argv");
  const std::string record = folder + "/argv";
  // record.sh learns from this variable where to write: the arguments go to the named file, the
  // message to the same name with ".in" added.
  testing::ScopedEnv record_env("TAVRIN_TEST_RECORD", record.c_str());
  const std::string program = Fixture("record.sh");
  // The messages hold what could mislead a sendmail program: a line with a single dot, which -oi
  // keeps from ending the input, and Bcc and Cc headers whose addresses must not become
  // recipients.
  const struct {
    const char* label;
    Envelope envelope;
    std::string message;
  } cases[] = {
      {"one recipient", kEnvelope,
       "From: taro@example.jp\r\nTo: hanako@example.jp\r\n\r\n.\r\nbody\r\n"},
      {"three recipients and injected headers",
       {"taro@example.jp", {"a@example.jp", "b@example.jp", "c@example.jp"}},
       "To: a@example.jp\r\nBcc: evil@example.net\r\nCc: -t@example.net\r\n"
       "\r\nbody with a lone\rCR\r\n"},
      {"empty message", kEnvelope, ""},
      // No from= in the profile: the program chooses the envelope sender
      // (a local MTA qualifies the login name with its own domain).
      {"the default sender",
       {"taro@vm", {"a@example.jp"}, true},
       "To: a@example.jp\r\n\r\nbody\r\n"},
  };
  for (const auto& c : cases) {
    // Each row must be judged by its own run, not by a record left from the row before.
    std::filesystem::remove(record);
    SendResult result = MakeSendmailTransport(SendmailProfile(program).sendmail)
                            ->Send(c.envelope, c.message);
    EXPECT_FALSE(result.failure.failed())
        << c.label << ": " << result.failure.description;
    std::vector<std::string> expected = {program, "-oi", "-f", c.envelope.from,
                                         "--"};
    if (c.envelope.default_sender) expected = {program, "-oi", "--"};
    // Each recipient is an argument of its own after "--", so the row with three recipients
    // expects eight strings in all.
    expected.insert(expected.end(), c.envelope.recipients.begin(),
                    c.envelope.recipients.end());
    EXPECT_EQ(SplitNul(ReadWholeFile(record)), expected) << c.label;
    EXPECT_TRUE(
        testing::SameBytes(ReadWholeFile(record + ".in"), WithLf(c.message)))
        << c.label;
  }

  // One bad address refuses the whole send: in the last row the two good recipients around "-f"
  // get nothing either.
  const struct {
    const char* label;
    Envelope envelope;
  } errors[] = {
      {"recipient that is an option", {"taro@example.jp", {"-t"}}},
      {"option-like recipient", {"taro@example.jp", {"-oQ/tmp/x@example.jp"}}},
      {"sender that is an option", {"-bs@example.jp", {"hanako@example.jp"}}},
      {"space in a recipient", {"taro@example.jp", {"a b@example.jp"}}},
      {"header injection",
       {"taro@example.jp", {"a@example.jp\r\nBcc: evil@example.net"}}},
      {"angle brackets", {"taro@example.jp", {"<a@example.jp>"}}},
      {"two in one", {"taro@example.jp", {"a@example.jp,b@example.jp"}}},
      {"no domain", {"taro@example.jp", {"hanako"}}},
      {"empty sender", {"", {"hanako@example.jp"}}},
      {"no recipient", {"taro@example.jp", {}}},
      {"one bad among good",
       {"taro@example.jp", {"a@example.jp", "-f", "b@example.jp"}}},
  };
  for (const auto& e : errors) {
    // The accepted sends above leave a record behind, which would make the exists check below fail
    // although nothing was started.
    std::filesystem::remove(record);
    SendResult result = MakeSendmailTransport(SendmailProfile(program).sendmail)
                            ->Send(e.envelope, "Subject: x\r\n\r\ny\r\n");
    EXPECT_TRUE(result.failure.failed()) << e.label;
    // The failure text may quote the refused address, and a line break inside it must not split
    // the message in two.
    EXPECT_EQ(result.failure.description.find('\n'), std::string::npos)
        << e.label << ": " << result.failure.description;
    EXPECT_FALSE(std::filesystem::exists(record))
        << e.label << ": the program was started";
  }
}

// msmtp reads its configuration from the home folder; the argument vector
// is fixed, so the test points HOME (and XDG_CONFIG_HOME) at its own.
void WriteMsmtpConfig(const std::string& home, int port) {
  // The from line names an address that no envelope uses. If msmtp fell back to it instead of
  // taking -f, the mail_from comparison would show it.
  const std::string config =
      "defaults\nauth off\ntls off\nsyslog off\n\naccount default\nhost "
      "127.0.0.1\nport " +
      std::to_string(port) + "\nfrom config@example.jp\n";
  // Both places msmtp may look get the same text, so the result does not depend on which one it
  // reads first.
  std::filesystem::create_directories(home + "/config/msmtp");
  // Mode 0600, because msmtp can refuse a user configuration that others may read.
  WriteFile(home + "/.msmtprc", config, 0600);
  WriteFile(home + "/config/msmtp/config", config, 0600);
}

// Returns header fields without the closing blank line, so callers can append more fields before
// ending the header. From, Date and Message-ID are already there, which leaves a relay that fills
// in missing ones nothing to add.
std::string Header(const std::string& to) {
  return "From: =?UTF-8?B?5bGx55SwIOWkqumDjg==?= <taro@example.jp>\r\nTo: " +
         to +
         "\r\nSubject: =?UTF-8?B?44OG44K544OI?=\r\nDate: Mon, 1 Jan 2024 "
         "09:00:00 +0900\r\nMessage-ID: <t1@example.jp>\r\nMIME-Version: "
         "1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n";
}

TEST(SendmailTransportTest, MsmtpRelaysTheMessageUnchanged) {
  TestSmtpServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  const std::string home = MakeTempFolder("msmtp-home");
  WriteMsmtpConfig(home, server.port());
  // Both variables must be in place before the first Send and last through all of them, since
  // msmtp inherits them when it is started.
  testing::ScopedEnv home_env("HOME", home.c_str());
  testing::ScopedEnv config_env("XDG_CONFIG_HOME", (home + "/config").c_str());

  std::string big_body;
  // Each line is 77 bytes with its CRLF, so the loop stops after 136,179 lines at 10,485,783
  // bytes. The changing letter makes a lost or repeated line visible.
  for (int i = 0; big_body.size() < 10 * 1024 * 1024; ++i) {
    big_body += std::string(75, static_cast<char>('A' + i % 26)) + "\r\n";
  }
  // In the second row the headers name neither the envelope's sender domain nor its recipients, so
  // it fails if msmtp takes addresses from the message.
  const struct {
    const char* label;
    Envelope envelope;
    std::string message;
  } cases[] = {
      {"japanese base64 and dot lines", kEnvelope,
       Header("hanako@example.jp") +
           "Content-Transfer-Encoding: base64\r\n\r\n"
           "5pel5pys6Kqe44Gu5pys5paH44Gn44GZ44CC\r\n.\r\n..\r\nFrom x\r\n"
           ".x\r\n"},
      {"headers name other people",
       {"sender@example.org", {"a@example.jp", "b@example.net"}},
       Header("other@example.com") + "Cc: evil@example.net\r\n\r\nbody\r\n"},
      {"10 MB", kEnvelope,
       Header("hanako@example.jp") + "Content-Transfer-Encoding: 7bit\r\n\r\n" +
           big_body},
  };
  std::unique_ptr<Transport> transport =
      MakeSendmailTransport(SendmailProfile("/usr/bin/msmtp").sendmail);
  ASSERT_FALSE(transport->Open().failed());
  for (const auto& c : cases) {
    SendResult result = transport->Send(c.envelope, c.message);
    EXPECT_FALSE(result.failure.failed())
        << c.label << ": " << result.failure.description;
  }
  EXPECT_FALSE(transport->Close().failed());

  std::vector<testing::ReceivedMessage> received = server.Messages();
  // Must stop the test on a mismatch, because the loop indexes cases by received message. It also
  // shows that two recipients travel in one message, not in two copies.
  ASSERT_EQ(received.size(), std::size(cases));
  for (std::size_t i = 0; i < received.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(received[i].mail_from, c.envelope.from) << c.label;
    EXPECT_EQ(received[i].rcpt_tos, c.envelope.recipients) << c.label;
    // The program is fed LF line ends, so equality with the CRLF original also shows that the
    // relay restored them. A plain comparison with sizes in the text avoids printing 10 MB on
    // failure.
    EXPECT_TRUE(received[i].content == c.message)
        << c.label << ": " << received[i].content.size() << " bytes, sent "
        << c.message.size();
  }
}

}  // namespace
}  // namespace tavrin
