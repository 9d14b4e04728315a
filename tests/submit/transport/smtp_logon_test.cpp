// Where the SMTP transport's password comes from, against the aiosmtpd test
// server with one account (STARTTLS, AUTH required) and GNOME Keyring on a
// bus of the test's own: the keyring first, the user asked when nothing is
// stored (a scripted asker stands in for the person at the box or the
// terminal), asked again after a 535, the password kept only once the
// server took it, and what a run that can ask nobody is told.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "submit/transport/logon_prompt.h"
#include "submit/transport/transport.h"
#include "tests/support/raw_smtp_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_keyring.h"
#include "tests/support/test_smtp_server.h"

namespace tavrin {
namespace {

using testing::RawSmtpServer;
using testing::ScopedEnv;
using testing::TestKeyring;
using testing::TestSmtpServer;

constexpr char kHost[] = "127.0.0.1";
constexpr char kRight[] = "r1ght pw";
constexpr char kWrong[] = "wr0ng pw";

// The person at the logon box: answers in turn, and notes what was asked.
class ScriptedAsker : public LogonAsker {
 public:
  struct Reply {
    LogonAnswer answer;
    std::string password;
    bool save;
  };
  explicit ScriptedAsker(std::vector<Reply> replies, bool can_ask = true)
      : replies_(std::move(replies)), can_ask_(can_ask) {}

  bool CanAsk() override { return can_ask_; }
  LogonAnswer Ask(const LogonRequest& request, Secret* password,
                  bool* save) override {
    asked.push_back(request);
    if (asked.size() > replies_.size()) return LogonAnswer::kCancelled;
    const Reply& r = replies_[asked.size() - 1];
    if (r.answer == LogonAnswer::kEntered) {
      password->Assign(r.password.data(), r.password.size());
    }
    *save = r.save;
    return r.answer;
  }

  std::vector<LogonRequest> asked;

 private:
  std::vector<Reply> replies_;
  bool can_ask_;
};

ScriptedAsker::Reply Typed(const std::string& password, bool save = false) {
  return {LogonAnswer::kEntered, password, save};
}
const ScriptedAsker::Reply kCancel = {LogonAnswer::kCancelled, "", false};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class SmtpLogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testing::TestCertificates().empty());
    ASSERT_TRUE(keyring_.Start()) << keyring_.error();
    bus_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS",
                                       keyring_.address().c_str());
  }
  void TearDown() override { SetLogonAsker(nullptr); }

  // The server with the account taro / kRight, AUTH required before MAIL.
  void StartServer(const std::string& user = "taro") {
    const std::string certs = testing::TestCertificates();
    std::vector<std::string> options = {"--starttls", "--cert",
                                        certs + "/server.pem", "--key",
                                        certs + "/server.key"};
    if (!user.empty()) {
      options.insert(options.end(),
                     {"--auth-user", user, "--auth-password", kRight});
    }
    ASSERT_TRUE(server_.Start(options)) << server_.error();
  }

  SmtpOptions Options(const std::string& user = "taro") const {
    SmtpOptions o;
    o.url = "smtp://127.0.0.1:" + std::to_string(server_.port());
    o.ca_file = testing::TestCertificates() + "/ca.pem";
    o.user = user;
    o.timeout = 10;
    return o;
  }

  int Count(const std::string& key) const {
    const std::string status = server_.Status();
    std::size_t at = status.find(key + "=");
    if (at == std::string::npos) return 0;
    return std::atoi(status.c_str() + at + key.size() + 1);
  }

  // Opens, sends one message and closes; the failure of Open, if any.
  MailFailure SignOnAndSend(const SmtpOptions& options) {
    auto transport = MakeSmtpTransport(options);
    MailFailure f = transport->Open();
    if (f.failed()) return f;
    SendResult sent =
        transport->Send({"taro@example.jp", {"hanako@example.jp"}},
                        "Subject: x\r\n\r\nbody\r\n");
    EXPECT_FALSE(sent.failure.failed()) << sent.failure.description;
    EXPECT_FALSE(transport->Close().failed());
    return {};
  }

  TestKeyring keyring_;
  std::unique_ptr<ScopedEnv> bus_;
  TestSmtpServer server_;
};

TEST_F(SmtpLogonTest, TheKeyringsPasswordSignsOnWithoutAsking) {
  StartServer();
  ASSERT_TRUE(keyring_.Store(kHost, "taro", kRight));
  ScriptedAsker asker({});
  SetLogonAsker(&asker);
  MailFailure f = SignOnAndSend(Options());
  EXPECT_FALSE(f.failed()) << f.description;
  EXPECT_TRUE(asker.asked.empty());
  EXPECT_EQ(Count("auth_ok"), 1);
  EXPECT_EQ(server_.Messages().size(), 1u);
}

// The user is asked when nothing is stored, again after each 535 with the
// server's reason, three times at most; a password ticked to be saved is
// stored only once the server took it, and a cancel is the user's.
TEST_F(SmtpLogonTest, AskedUntilTheServerTakesItThenKeptIfWanted) {
  const struct {
    const char* label;
    std::vector<ScriptedAsker::Reply> replies;
    long number;         // 0: signed on
    std::size_t asks;    // times asked
    std::string stored;  // in the keyring afterwards
    int refused;         // 535s the server gave
  } cases[] = {
      {"right at once, not saved", {Typed(kRight)}, 0, 1, "", 0},
      {"right at once, saved", {Typed(kRight, true)}, 0, 1, kRight, 0},
      {"535 then right, saved",
       {Typed(kWrong, true), Typed(kRight, true)},
       0,
       2,
       kRight,
       1},
      {"three wrong: the third refusal ends it",
       {Typed(kWrong, true), Typed(kWrong, true), Typed(kWrong, true),
        Typed(kRight, true)},
       535,
       3,
       "",
       3},
      {"cancelled at once",
       {kCancel},
       mail_control_error::kUserAbort,
       1,
       "",
       0},
      {"cancelled after a 535",
       {Typed(kWrong, true), kCancel},
       mail_control_error::kUserAbort,
       2,
       "",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestKeyring keyring;  // empty for each row
    ASSERT_TRUE(keyring.Start()) << keyring.error();
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str());
    server_.Stop();
    StartServer();
    ScriptedAsker asker(c.replies);
    SetLogonAsker(&asker);
    MailFailure f = SignOnAndSend(Options());
    EXPECT_EQ(f.number, c.number) << f.description;
    if (c.number != 0) {  // for good: nothing waits in the queue for it
      EXPECT_NE(f.kind, FailureKind::kTemporary);
    }
    if (c.number == mail_control_error::kUserAbort) {
      EXPECT_TRUE(Has(f.description, "取り消されました")) << f.description;
    }
    ASSERT_EQ(asker.asked.size(), c.asks);
    EXPECT_EQ(asker.asked[0].server, kHost);
    EXPECT_EQ(asker.asked[0].user, "taro");
    EXPECT_EQ(asker.asked[0].reason, "");
    EXPECT_TRUE(asker.asked[0].can_save);
    for (std::size_t i = 1; i < asker.asked.size(); ++i) {
      EXPECT_TRUE(Has(asker.asked[i].reason, "535")) << asker.asked[i].reason;
      EXPECT_TRUE(Has(asker.asked[i].reason, kHost)) << asker.asked[i].reason;
    }
    EXPECT_EQ(keyring.Lookup(kHost, "taro"), c.stored);
    EXPECT_EQ(Count("auth_failed"), c.refused);
    EXPECT_FALSE(Has(f.description, kWrong));
  }
}

TEST_F(SmtpLogonTest, AStoredPasswordTheServerRefusesIsReplacedWhenAsked) {
  StartServer();
  ASSERT_TRUE(keyring_.Store(kHost, "taro", kWrong));
  ScriptedAsker asker({Typed(kRight, true)});
  SetLogonAsker(&asker);
  MailFailure f = SignOnAndSend(Options());
  EXPECT_FALSE(f.failed()) << f.description;
  ASSERT_EQ(asker.asked.size(), 1u);
  EXPECT_TRUE(Has(asker.asked[0].reason, "535"));
  EXPECT_EQ(keyring_.Lookup(kHost, "taro"), kRight);
  EXPECT_EQ(keyring_.Count(kHost, "taro"), 1);
}

// Nobody to ask (cron, a systemd unit): never waits, and says what to do;
// only a locked keyring is a failure for now.
TEST_F(SmtpLogonTest, WithNobodyToAskTheSignOnSaysWhatToDo) {
  StartServer();
  const struct {
    const char* label;
    bool stored;
    bool locked;
    bool no_service;
    FailureKind kind;
    std::vector<std::string> says;
  } cases[] = {
      {"nothing stored",
       false,
       false,
       false,
       FailureKind::kGeneral,
       {"taro", kHost, "secret-tool store",
        "host 127.0.0.1 service smtp user taro", "password_command="}},
      {"stored but locked",
       true,
       true,
       false,
       FailureKind::kTemporary,
       {"ロック", "taro", kHost}},
      {"no Secret Service",
       false,
       false,
       true,
       FailureKind::kGeneral,
       {"鍵束 (Secret Service) を使えません",
        "password_command=", "secret-tool store"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestKeyring keyring;
    ASSERT_TRUE(keyring.Start()) << keyring.error();
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.no_service
                                                  ? "unix:path=/nonexistent/bus"
                                                  : keyring.address().c_str());
    if (c.stored) {
      ASSERT_TRUE(keyring.Store(kHost, "taro", kRight));
    }
    if (c.locked) {
      ASSERT_TRUE(keyring.Lock());
    }
    for (bool installed : {false, true}) {
      ScriptedAsker asker({Typed(kRight)}, /*can_ask=*/false);
      SetLogonAsker(installed ? &asker : nullptr);
      MailFailure f = SignOnAndSend(Options());
      EXPECT_EQ(f.kind, c.kind) << installed << ": " << f.description;
      EXPECT_EQ(f.number, mail_control_error::kLoginFail) << installed;
      for (const std::string& part : c.says) {
        EXPECT_TRUE(Has(f.description, part)) << part << "\n" << f.description;
      }
      EXPECT_TRUE(asker.asked.empty());
    }
  }
  EXPECT_EQ(Count("connections"), 0);  // nothing to sign on with
}

// With no Secret Service a person at hand is still asked, with nothing to
// save the password in.
TEST_F(SmtpLogonTest, WithoutAKeyringThePersonIsAskedWithoutSaving) {
  StartServer();
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  ScriptedAsker asker({Typed(kRight, true)});
  SetLogonAsker(&asker);
  MailFailure f = SignOnAndSend(Options());
  EXPECT_FALSE(f.failed()) << f.description;
  ASSERT_EQ(asker.asked.size(), 1u);
  EXPECT_FALSE(asker.asked[0].can_save);
}

// The profile's own command is used as before: refused, it is not asked
// around.
TEST_F(SmtpLogonTest, APasswordCommandIsNeverAskedAround) {
  StartServer();
  ASSERT_TRUE(keyring_.Store(kHost, "taro", kRight));
  ScriptedAsker asker({Typed(kRight)});
  SetLogonAsker(&asker);
  SmtpOptions options = Options();
  options.password_command = std::string("echo '") + kWrong + "'";
  MailFailure f = SignOnAndSend(options);
  EXPECT_EQ(f.number, 535) << f.description;
  EXPECT_TRUE(asker.asked.empty());
}

// A server that wants AUTH from a profile without user= fails the sign-on
// naming user=; one that wants none takes the mail.
TEST_F(SmtpLogonTest, AServerThatWantsAuthWithNoUserFailsTheSignOn) {
  const struct {
    const char* label;
    std::string account;  // the server's; empty: no AUTH at all
    long number;
  } cases[] = {
      {"AUTH required", "taro", 530},
      {"no AUTH", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server_.Stop();
    StartServer(c.account);
    MailFailure f = SignOnAndSend(Options(""));
    EXPECT_EQ(f.number, c.number) << f.description;
    if (c.number == 0) {
      EXPECT_EQ(server_.Messages().size(), 1u);
      continue;
    }
    EXPECT_EQ(f.kind, FailureKind::kGeneral);
    EXPECT_TRUE(Has(f.description, "[SMTP] user=")) << f.description;
    EXPECT_TRUE(Has(f.description, "530")) << f.description;
    EXPECT_TRUE(server_.Messages().empty());
  }
}

// Without user=, to a server that offers AUTH, sign-on asks with an empty
// transaction whether mail goes unauthenticated: MAIL FROM:<> and RSET, in
// one write with PIPELINING; only a 530 fails it.
TEST(SmtpAuthCheckTest, AnEmptyTransactionAsksWhetherAuthIsWanted) {
  const struct {
    const char* label;
    std::vector<std::string> options;
    long number;  // 0: signed on and sent
  } cases[] = {
      {"pipelined, mail taken", {"--pipelining"}, 0},
      {"one at a time, mail taken", {}, 0},
      {"530 to MAIL",
       {"--pipelining", "--reply", "MAIL=530 5.7.0 Authentication required"},
       530},
      {"another refusal is left to the message",
       {"--reply", "MAIL=553 5.1.8 sender refused"},
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawSmtpServer server;
    std::vector<std::string> options = {"--scram", "taro:pw"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    ASSERT_TRUE(server.Start(options)) << server.error();
    SmtpOptions o;
    o.url = "smtp://127.0.0.1:" + std::to_string(server.port());
    o.allow_plaintext = true;
    o.timeout = 10;
    auto transport = MakeSmtpTransport(o);
    MailFailure f = transport->Open();
    if (c.number > 0) {
      EXPECT_EQ(f.number, c.number) << f.description;
      EXPECT_TRUE(Has(f.description, "[SMTP] user=")) << f.description;
      continue;
    }
    ASSERT_FALSE(f.failed()) << f.description;
    SendResult sent =
        transport->Send({"taro@example.jp", {"hanako@example.jp"}},
                        "Subject: x\r\n\r\nbody\r\n");
    EXPECT_EQ(sent.failure.failed(), c.number < 0) << sent.failure.description;
    transport->Close();
    const std::string log = server.Log();
    const std::size_t probe = log.find("MAIL FROM:<>\n");
    EXPECT_NE(probe, std::string::npos) << log;
    EXPECT_EQ(log.find("RSET", probe), probe + 13) << log;
    EXPECT_NE(log.find("MAIL FROM:<taro@example.jp>"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("AUTH"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace tavrin
