// RunSecretCommand with real shell commands: the secret it keeps, the
// commands it refuses, and what it leaves running.
#include "submit/transport/secret_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/processes.h"
#include "tests/support/test_smtp_server.h"

namespace tavrin {
namespace {

using testing::Gone;
using testing::PidIn;

TEST(SecretCommandTest, KeepsTheFirstLineOrSaysWhy) {
  const std::string folder = testing::MakeTempFolder("secret-command");
  const std::string pidfile = folder + "/pid";
  const std::string exact(kMaxSecretOutput, 'k');
  const struct {
    const char* label;
    std::string command;
    int timeout;
    std::string secret;  // empty: fails
    std::string why;     // part of the failure
  } cases[] = {
      {"first line", "printf 's3cret\\r\\nsecond\\n'", 10, "s3cret", ""},
      {"no line end", "printf s3cret", 10, "s3cret", ""},
      // The command has ended; the helper still holding its output is not
      // waited for (the timeout would say 30 秒).
      {"helper holds the output",
       "echo s3cret; sleep 600 & echo $! >" + pidfile, 30, "s3cret", ""},
      {"exactly the longest", "printf '%s\\n' " + exact, 10, exact, ""},
      {"one byte too long", "printf '%s\\n' k" + exact, 10, "",
       "の出力が長すぎます (64 KiB まで)。"},
      {"far too long", "head -c 1000000 /dev/zero | tr '\\000' a", 10, "",
       "の出力が長すぎます"},
      {"fails", "echo s3cret; exit 3", 10, "", "が失敗しました (終了コード 3)"},
      {"prints nothing", "true", 10, "", "が何も出力しませんでした。"},
      {"killed", "kill -9 $$", 10, "", "が異常終了しました。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Secret secret;
    MailFailure f =
        RunSecretCommand(c.command, "password_command", c.timeout, &secret);
    if (c.secret.empty()) {
      EXPECT_TRUE(f.failed());
      EXPECT_TRUE(secret.empty());
      EXPECT_NE(
          f.description.find("[SMTP] password_command のコマンド" + c.why),
          std::string::npos)
          << f.description;
      EXPECT_EQ(f.description.find("s3cret"), std::string::npos);
    } else {
      EXPECT_FALSE(f.failed()) << f.description;
      EXPECT_TRUE(secret.c_str() == c.secret);
    }
  }
  // Holding a secret, this process may not be dumped or traced.
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  const pid_t helper = PidIn(pidfile);
  ASSERT_GT(helper, 0);
  ::kill(helper, SIGKILL);
}

// On timeout the command's whole group is ended, helpers included.
TEST(SecretCommandTest, TimeoutEndsTheWholeGroup) {
  const std::string folder = testing::MakeTempFolder("secret-timeout");
  const std::string pidfile = folder + "/pid";
  Secret secret;
  MailFailure f = RunSecretCommand("sleep 600 & echo $! >" + pidfile + "; wait",
                                   "oauth2_token_command", 1, &secret);
  EXPECT_TRUE(f.failed());
  EXPECT_NE(f.description.find(
                "[SMTP] oauth2_token_command のコマンドが 1 秒以内に終わりま"
                "せんでした。"),
            std::string::npos)
      << f.description;
  const pid_t helper = PidIn(pidfile);
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(Gone(helper));
}

}  // namespace
}  // namespace tavrin
