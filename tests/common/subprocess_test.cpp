// The subprocess module with real programs: how a child is judged, what
// is kept of its output, and that the end of its time ends its whole group.
#include "common/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/processes.h"
#include "tests/support/test_smtp_server.h"

namespace tavrin {
namespace {

using testing::Gone;
using testing::PidIn;

using Clock = std::chrono::steady_clock;

Clock::time_point In(int seconds) {
  return Clock::now() + std::chrono::seconds(seconds);
}

TEST(SubprocessTest, ExitStatusAndKeptOutput) {
  char out[8], err[64];
  OutputBuffer out_buffer{out, sizeof out};
  OutputBuffer err_buffer{err, sizeof err};
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "printf 0123456789; echo oops >&2; exit 7"};
  spec.out = &out_buffer;
  spec.err = &err_buffer;
  Subprocess child;
  ASSERT_EQ(child.Start(spec), 0);
  ASSERT_TRUE(child.Wait(In(20)));
  ASSERT_TRUE(WIFEXITED(child.status()));
  EXPECT_EQ(WEXITSTATUS(child.status()), 7);
  EXPECT_EQ(std::string(out, out_buffer.used), "01234567");
  EXPECT_TRUE(out_buffer.overflowed);
  EXPECT_EQ(std::string(err, err_buffer.used), "oops\n");
  EXPECT_FALSE(err_buffer.overflowed);
}

TEST(SubprocessTest, StartFailuresSayWhy) {
  const std::string folder = testing::MakeTempFolder("subprocess-start");
  const std::string no_line = folder + "/no-interpreter-line";
  std::ofstream(no_line) << "echo hi\n";
  ::chmod(no_line.c_str(), 0755);
  const struct {
    std::string program;
    int error;
  } cases[] = {
      {folder + "/missing", ENOENT},
      {no_line, ENOEXEC},
  };
  for (const auto& c : cases) {
    ChildSpec spec;
    spec.argv = {c.program};
    Subprocess child;
    EXPECT_EQ(child.Start(spec), c.error) << c.program;
  }
}

// The child is judged by its own exit, not by when a helper it left
// behind lets go of its output; the helper is left alone.
TEST(SubprocessTest, HelperHoldingTheOutputIsNotWaitedFor) {
  const std::string pidfile =
      testing::MakeTempFolder("subprocess-helper") + "/pid";
  char out[64];
  OutputBuffer buffer{out, sizeof out};
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "echo done; sleep 600 & echo $! >" + pidfile};
  spec.out = &buffer;
  Subprocess child;
  ASSERT_EQ(child.Start(spec), 0);
  // A wait for the end of the output would last the 30 s and fail.
  EXPECT_TRUE(child.Wait(In(30)));
  EXPECT_EQ(std::string(out, buffer.used), "done\n");
  const pid_t helper = PidIn(pidfile);
  ASSERT_GT(helper, 0);
  EXPECT_EQ(::kill(helper, 0), 0);
  ::kill(helper, SIGKILL);
}

// At the deadline the whole group ends, a helper that ignores SIGTERM too.
TEST(SubprocessTest, DeadlineEndsTheWholeGroup) {
  const std::string pidfile =
      testing::MakeTempFolder("subprocess-deadline") + "/pid";
  ChildSpec spec;
  spec.argv = {
      "/bin/sh", "-c",
      "(trap '' TERM; exec sleep 600) & echo $! >" + pidfile + "; wait"};
  Subprocess child;
  ASSERT_EQ(child.Start(spec), 0);
  EXPECT_FALSE(child.Wait(In(1)));
  EXPECT_TRUE(WIFSIGNALED(child.status()));
  const pid_t helper = PidIn(pidfile);
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(Gone(helper));
}

}  // namespace
}  // namespace tavrin
