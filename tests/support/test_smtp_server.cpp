/*
 * Runs a Python SMTP server as a child process for tests and reads back the files it leaves in a
 * temporary folder. Two pipes tie the processes together: the child reports its port on standard
 * output, and closing its standard input is the first request to stop. Start must succeed before
 * Messages or Status has a folder worth reading; both look at the disk afresh on each call.
 */
#include "tests/support/test_smtp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/json.h"

extern char** environ;

namespace tavrin::testing {

const std::string& TestCertificates() {
  // The static initializer runs once, so a failed script run is remembered as an empty string and
  // not retried.
  static const std::string dir = [] {
    std::string d = MakeTempFolder("certs");
    std::string cmd = "sh '" + std::string(TAVRIN_SOURCE_DIR) +
                      "/tests/tools/make_test_ca.sh' '" + d + "'";
    return std::system(cmd.c_str()) == 0 ? d : std::string();
  }();
  return dir;
}

bool TestSmtpServer::Start(const std::vector<std::string>& options) {
  folder_ = MakeTempFolder("smtp");
  std::vector<std::string> args = {
      TAVRIN_PYTHON,
      std::string(TAVRIN_SOURCE_DIR) + "/tests/tools/smtp_server.py",
      "--dir",
      folder_ + "/messages",
      "--status",
      folder_ + "/status"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // The pointers refer to the strings inside args, so args must not change until the spawn is
  // done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so the child keeps descriptors 0 and 1 but not the
  // pipe originals. If it held the write end of its own input, closing ours would never give it
  // end of file.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  // With our copy of the write end closed, a child that dies early ends the read below at once.
  close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  if (rc != 0) {
    pid_ = -1;
    close(out_pipe[0]);
    error_ = "cannot start " + args[0];
    return false;
  }

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_pipe[0], POLLIN, 0};
    // The short timeout lets the loop check the deadline again while the child is silent.
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(out_pipe[0]);
  if (line.rfind("PORT ", 0) != 0) {
    error_ = "server did not start: " + line;
    Stop();
    return false;
  }
  // Skips the five characters of the prefix: "PORT 2525" gives 2525.
  port_ = std::atoi(line.c_str() + 5);
  return port_ > 0;
}

void TestSmtpServer::Stop() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ <= 0) return;
  // Polls for about 5 s, with SIGTERM after about 2 s (20 sleeps of 100 ms).
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    if (i == 20) kill(pid_, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid_, SIGKILL);
  // Reaps the killed child so that no zombie remains.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::vector<ReceivedMessage> TestSmtpServer::Messages() const {
  std::vector<ReceivedMessage> out;
  for (int n = 1;; ++n) {
    std::string base = folder_ + "/messages/" + std::to_string(n);
    // The first missing number ends the list: with 1.eml and 3.eml, only message 1 is returned.
    if (!std::filesystem::exists(base + ".eml")) break;
    std::map<std::string, std::vector<std::string>> envelope;
    ParseJson(ReadWholeFile(base + ".json"), envelope);
    ReceivedMessage m;
    const std::vector<std::string>& from = envelope["mail_from"];
    if (!from.empty()) m.mail_from = from[0];
    m.rcpt_tos = envelope["rcpt_tos"];
    m.content = ReadWholeFile(base + ".eml");
    out.push_back(std::move(m));
  }
  return out;
}

std::string TestSmtpServer::Status() const {
  return ReadWholeFile(folder_ + "/status");
}

}  // namespace tavrin::testing
