#include "tests/support/test_keyring.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/files.h"

extern char** environ;

namespace tavrin::testing {
namespace {

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void Reap(pid_t pid) {
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

bool TestKeyring::Start() {
  home_ = MakeTempFolder("keyring");
  int in[2], out[2];
  if (home_.empty() || pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> argv = {
      "/bin/bash", TAVRIN_SOURCE_DIR "/tests/tools/test_keyring.sh", home_,
      kTestKeyringPassword};
  std::vector<char*> args = CStrings(argv);
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  if (rc != 0) pid_ = -1;
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pid_ > 0 && line.find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd ready{out[0], POLLIN, 0};
    if (poll(&ready, 1, 200) <= 0) continue;
    char buffer[512];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (line.rfind("BUS ", 0) != 0) {
    error_ = "test_keyring.sh did not start: " + line;
    Stop();
    return false;
  }
  address_ = line.substr(4, line.find('\n') - 4);
  return true;
}

void TestKeyring::Stop() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0) Reap(pid_);
  pid_ = -1;
}

int TestKeyring::Run(const std::vector<std::string>& argv,
                     const std::string& input, std::string* out) const {
  int in[2], from[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  if (pipe2(from, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
  std::vector<std::string> env = {BusVariable(), "HOME=" + home_,
                                  "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  std::vector<std::string> copy = argv;
  std::vector<char*> args = CStrings(copy), envp = CStrings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from[1], 1);
  pid_t pid = -1;
  int rc =
      posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(from[1]);
  signal(SIGPIPE, SIG_IGN);
  if (rc == 0 && !input.empty()) {
    ssize_t ignored = write(in[1], input.data(), input.size());
    static_cast<void>(ignored);
  }
  close(in[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (rc == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{from[0], POLLIN, 0};
    if (poll(&ready, 1, 200) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(from[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(from[0]);
  if (rc != 0) return -1;
  if (std::chrono::steady_clock::now() >= deadline) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool TestKeyring::Store(const std::string& host, const std::string& user,
                        const std::string& secret, const std::string& label) {
  return Run({"/usr/bin/secret-tool", "store", "--label=" + label, "host", host,
              "service", "smtp", "user", user},
             secret, nullptr) == 0;
}

std::string TestKeyring::Lookup(const std::string& host,
                                const std::string& user) const {
  std::string out;
  if (Run({"/usr/bin/secret-tool", "lookup", "host", host, "service", "smtp",
           "user", user},
          "", &out) != 0) {
    return "";
  }
  return out;
}

int TestKeyring::Count(const std::string& host, const std::string& user) const {
  std::string out;
  Run({"/usr/bin/dbus-send", "--session", "--print-reply",
       "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
       "org.freedesktop.Secret.Service.SearchItems",
       "dict:string:string:host," + host + ",service,smtp,user," + user},
      "", &out);
  int count = 0;
  for (std::size_t at =
           out.find("object path \"/org/freedesktop/secrets/collection/");
       at != std::string::npos;
       at = out.find("object path \"/org/freedesktop/secrets/collection/",
                     at + 1)) {
    ++count;
  }
  return count;
}

bool TestKeyring::Lock() {
  return Run({"/usr/bin/dbus-send", "--session", "--print-reply",
              "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
              "org.freedesktop.Secret.Service.Lock",
              "array:objpath:/org/freedesktop/secrets/collection/login"},
             "", nullptr) == 0;
}

}  // namespace tavrin::testing
