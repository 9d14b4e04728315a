/*
 * Runs helper programs through posix_spawn with pipes as their standard input and output.
 * RunCaptured writes the input, reads until the output ends or the deadline passes, and collects
 * the exit status; AnnouncingProcess reads up to the first line and keeps the input pipe open,
 * because closing it is the signal to end. The child's pipe ends are closed in the parent right
 * after the start, or the end of output would never be seen.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace tavrin::testing {
namespace {

// The pointers lead into strings, which must outlive the result unchanged; the closing null marks
// the end of the list for posix_spawn.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv with its standard input and output on the given descriptors
// (-1 leaves the test's own).
pid_t SpawnWith(const std::vector<std::string>& argv,
                const std::vector<std::string>& envp, int stdin_fd,
                int stdout_fd) {
  std::vector<std::string> args_copy = argv, env_copy = envp;
  std::vector<char*> args = CStrings(args_copy), env = CStrings(env_copy);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off on the copy, so the child keeps descriptors 0 and 1 while the
  // O_CLOEXEC originals vanish.
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(),
                       envp.empty() ? environ : env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Reads fd until it ends, until `done` says enough, or until the deadline.
template <typename Done>
std::string ReadUntil(int fd, std::chrono::steady_clock::time_point deadline,
                      Done done) {
  std::string text;
  while (!done(text) && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    // Slices of 200 ms let the loop recheck the deadline while the child is silent; a timeout or
    // an interrupted poll just tries again.
    if (poll(&ready, 1, 200) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

pid_t Spawn(const std::vector<std::string>& argv, int stdin_fd) {
  return SpawnWith(argv, {}, stdin_fd, -1);
}

void Reap(pid_t pid) {
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

int RunCaptured(const std::vector<std::string>& argv,
                const std::vector<std::string>& envp, const std::string& input,
                std::string* out, int seconds) {
  int in[2], from[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  if (pipe2(from, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
  pid_t pid = SpawnWith(argv, envp, in[0], from[1]);
  close(in[0]);
  close(from[1]);
  // Writing to a child that ended without reading its input would otherwise kill the test; the
  // setting stays for the whole process.
  signal(SIGPIPE, SIG_IGN);
  if (pid > 0 && !input.empty()) {
    ssize_t ignored = write(in[1], input.data(), input.size());
    static_cast<void>(ignored);
  }
  close(in[1]);
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string text = pid > 0
                         ? ReadUntil(from[0], deadline,
                                     [](const std::string&) { return false; })
                         : "";
  close(from[0]);
  if (pid <= 0) return -1;
  // A killed child has no exit status, so the result is -1, with the text read so far still in
  // *out.
  if (std::chrono::steady_clock::now() >= deadline) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string AnnouncingProcess::Start(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return "";
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return "";
  }
  pid_ = SpawnWith(argv, {}, in[0], out[1]);
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string line =
      pid_ > 0 ? ReadUntil(out[0], deadline,
                           [](const std::string& text) {
                             return text.find('\n') != std::string::npos;
                           })
               : "";
  close(out[0]);
  std::size_t end = line.find('\n');
  // Without a newline end is npos, so substr returns the whole partial text.
  if (end == std::string::npos) Stop();
  return line.substr(0, end);
}

void AnnouncingProcess::Stop() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  // Resetting both fields makes a second Stop, such as the destructor's, do nothing.
  stdin_fd_ = -1;
  if (pid_ > 0) Reap(pid_);
  pid_ = -1;
}

}  // namespace tavrin::testing
