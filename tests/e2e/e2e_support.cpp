/*
 * Starts child processes with a fixed environment, collects what they write under a time limit,
 * and picks values out of mail and envelope text. RunTavrin builds the environment and goes
 * through RunProcess, which spawns the child on three pipes, lets Pump move the data and then
 * reaps it. ParseMailFile uses the same route to run a Python script and read its JSON.
 * BackgroundTavrin spawns by itself and returns at once, so a test can signal the child and must
 * call Wait for its status. In both cases an exit status is reported as it is and a death by
 * signal as 128 plus the signal number.
 */
#include "tests/e2e/e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/json.h"

namespace tavrin::testing {
namespace {

// Owns both ends of a pipe. An end that is closed, or was never opened, is -1, and the rest of the
// code relies on this: Pump's loop condition tests for it and poll skips negative descriptors.
class Pipe {
 public:
  Pipe() {
    // O_CLOEXEC keeps these descriptors out of the child. The copies made by dup2 for 0, 1 and 2
    // do not carry the flag, so the child holds just those, and the pipes reach end of file once
    // it is done with them.
    if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  // A copy would close the same descriptor numbers a second time, perhaps after they had been
  // reused for something else.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void CloseRead() { Close(fds_[0]); }
  void CloseWrite() { Close(fds_[1]); }

 private:
  // Takes the descriptor by reference to mark it -1, so closing twice does nothing and the
  // destructor can run after any explicit close.
  static void Close(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int fds_[2];
};

// Builds the null-terminated array posix_spawn expects. The pointers borrow from strings, which
// must outlive the result and stay unchanged. The const_cast serves the parameter type;
// posix_spawn does not write to the texts.
std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) {
    pointers.push_back(const_cast<char*>(s.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Moves input into the child and its output out of it until both output
// pipes close or the deadline passes.
bool Pump(Pipe& in, Pipe& out, Pipe& err, const std::string& input,
          ProcessResult& result, std::chrono::steady_clock::time_point end) {
  std::size_t written = 0;
  // With nothing to send, the child must see end of file at once, or one that reads standard input
  // would wait for it.
  if (input.empty()) in.CloseWrite();
  // Non-blocking, so that a large input cannot lock both sides: the test stuck in write while the
  // child is stuck writing output nobody reads.
  fcntl(in.write_end(), F_SETFL, O_NONBLOCK);
  char buffer[65536];
  while (out.read_end() >= 0 || err.read_end() >= 0) {
    // Computed anew each turn, so steady output cannot extend the limit. A remainder below one
    // millisecond truncates to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[3] = {{in.write_end(), POLLOUT, 0},
                     {out.read_end(), POLLIN, 0},
                     {err.read_end(), POLLIN, 0}};
    // An interrupted poll leaves the revents at the 0 they were set to above, so the turn does
    // nothing and the loop starts again with the time left.
    if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return false;
    }
    if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) {
      ssize_t n =
          write(in.write_end(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Closing after the last byte gives the child its end of file. A failed write, such as to a
      // child that no longer reads, also ends the input but not the collecting of output.
      if (n < 0 || written == input.size()) in.CloseWrite();
    }
    Pipe* outputs[2] = {&out, &err};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts as readable: data may still be in the pipe after the child has closed its
      // end, and only a read that returns 0 marks the real end.
      if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(outputs[i]->read_end(), buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        outputs[i]->CloseRead();
      }
    }
  }
  return true;
}

}  // namespace

// A spawn failure returns early with spawn_error set and status still -1. An empty argv throws
// from at(0). After a timeout the result has killed set and status 137 (128 + 9 for SIGKILL),
// along with the output collected so far.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env,
                         const std::string& input, int limit_seconds) {
  ProcessResult result;
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read_end(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);
  // A session of its own, so no controlling terminal: the child meets what
  // it meets under cron or CI, never the terminal the tests were started
  // from (where a sign-on would ask for a password).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<char*> args = CStrings(argv);
  std::vector<char*> envp = CStrings(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv.at(0).c_str(), &actions, &attributes,
                       args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.spawn_error = std::strerror(rc);
    return result;
  }
  // The parent must give up its copies of the child's ends. While it held the write ends of out
  // and err itself, their read ends would never report end of file and Pump would run to the
  // deadline.
  in.CloseRead();
  out.CloseWrite();
  err.CloseWrite();
  // A child that fills its pipe after we stop reading must not block us.
  signal(SIGPIPE, SIG_IGN);
  auto end =
      std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  if (!Pump(in, out, err, input, result, end)) {
    kill(pid, SIGKILL);
    result.killed = true;
  }
  int status = 0;
  // Repeated after an interrupting signal, so the child is reaped and its status is not lost.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
  return result;
}

ParsedMail ParseMailFile(const std::string& path) {
  ParsedMail mail;
  ProcessResult run = RunProcess(
      {TAVRIN_PYTHON, TAVRIN_SOURCE_DIR "/tests/tools/parse_mail.py", path},
      {"LANG=C.UTF-8", "PATH=/usr/bin:/bin"});
  std::map<std::string, std::vector<std::string>> fields;
  // A process that could not be started has status -1 and is caught here too, with the reason in
  // spawn_error. The other fields of mail stay empty on this path, so callers look at error first.
  if (run.status != 0 || !ParseJson(run.out, fields)) {
    mail.error = "parse_mail.py failed (" + std::to_string(run.status) +
                 "): " + run.err + run.spawn_error;
    return mail;
  }
  // The parsed JSON holds a list for each key. A missing key reads as an empty string, since
  // operator[] adds an empty list for it.
  auto one = [&fields](const char* key) {
    const std::vector<std::string>& v = fields[key];
    return v.empty() ? std::string() : v.front();
  };
  mail.subject = one("subject");
  mail.body = one("body");
  mail.from_name = one("from_name");
  mail.from_address = one("from_address");
  mail.to_names = fields["to_names"];
  mail.to_addresses = fields["to_addresses"];
  mail.headers = fields["headers"];
  mail.charset = one("charset");
  return mail;
}

TavrinFolders MakeTavrinFolders(const std::string& prefix) {
  TavrinFolders f;
  f.folder = MakeTempFolder(prefix);
  // An empty folder must stop here, or the paths below would become "/home" and "/config" at the
  // root of the file system.
  if (f.folder.empty()) return f;
  f.home = f.folder + "/home";
  f.config = f.folder + "/config";
  f.data = f.folder + "/data";
  // Named but not created: a test that finds files there knows that the program made the folder.
  f.outbox = f.data + "/tavrin/outbox";
  // The order matters, because mkdir does not create parents: config has to come before
  // config/tavrin.
  for (const std::string& d :
       {f.home, f.config, f.data, f.config + "/tavrin"}) {
    mkdir(d.c_str(), 0700);
  }
  return f;
}

std::vector<std::string> TavrinEnvironment(
    const TavrinFolders& folders, const std::vector<std::string>& extra_env,
    const std::string& lang) {
  // The child's environment starts from this list, not from the test's own, so the developer's
  // HOME, locale or DISPLAY cannot change a result. A test that needs a display passes it through
  // extra_env.
  std::vector<std::string> env = {
      "HOME=" + folders.home, "XDG_CONFIG_HOME=" + folders.config,
      "XDG_DATA_HOME=" + folders.data, "LANG=" + lang, "PATH=/usr/bin:/bin"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // Sanitizer builds pass their options on to the child.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) {
      env.push_back(std::string(name) + "=" + value);
    }
  }
  return env;
}

ProcessResult RunTavrin(const TavrinFolders& folders,
                        std::vector<std::string> words,
                        const std::vector<std::string>& extra_env,
                        const std::string& lang, int limit_seconds) {
  // words is a copy, so the program path can go in front without changing the caller's list. The
  // empty input gives the child end of file on standard input.
  words.insert(words.begin(), TAVRIN_BINARY_DIR "/tavrin");
  return RunProcess(words, TavrinEnvironment(folders, extra_env, lang),
                    std::string(), limit_seconds);
}

BackgroundTavrin::BackgroundTavrin(const TavrinFolders& folders,
                                   const std::vector<std::string>& words) {
  std::vector<std::string> args = {TAVRIN_BINARY_DIR "/tavrin"};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<std::string> env = TavrinEnvironment(folders, {});
  std::vector<char*> argv, envp;
  // data() yields the writable pointers the call wants. They point into args and env, which must
  // not change between here and the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three streams go to /dev/null: nobody reads from this child, and with a pipe it could
  // block once the pipe was full.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // On failure pid_ stays -1, so started() is false, Kill does nothing and Wait returns -1.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) ==
      0) {
    pid_ = pid;
  }
  posix_spawn_file_actions_destroy(&actions);
}

BackgroundTavrin::~BackgroundTavrin() {
  // Without the kill and the wait, a test that fails early would leave a running process or a
  // zombie behind.
  if (pid_ > 0 && status_ < 0) {
    Kill(SIGKILL);
    Wait();
  }
}

void BackgroundTavrin::Kill(int signal_number) {
  // Both conditions matter. kill with -1 would signal every process the user may signal, and once
  // the child is reaped its number may belong to another process.
  if (pid_ > 0 && status_ < 0) kill(pid_, signal_number);
}

int BackgroundTavrin::Wait(int limit_seconds) {
  // The status is kept because a child can be reaped once; a second waitpid would fail. Later
  // calls therefore return the first result.
  if (pid_ <= 0 || status_ >= 0) return status_;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  int raw = 0;
  for (;;) {
    // WNOHANG with a short sleep, since waitpid has no timeout of its own. If the deadline passes,
    // the child is killed and reaped, which gives 137 unless it managed to end by itself just
    // before.
    pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) return status_;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &raw, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

std::string HeaderValue(const std::string& message, const std::string& name) {
  // The leading newline ties the match to the start of a line, so asking for "To" does not hit
  // "Reply-To: ". A header on the very first line has no newline before it and is tested
  // separately.
  std::size_t pos = message.find("\n" + name + ": ");
  if (message.rfind(name + ": ", 0) == 0)
    pos = 0;
  else if (pos != std::string::npos)
    ++pos;
  if (pos == std::string::npos) return std::string();
  pos += name.size() + 2;
  std::size_t end = message.find_first_of("\r\n", pos);
  return message.substr(pos, end - pos);
}

std::vector<std::string> EnvelopeValues(const std::string& text,
                                        const std::string& key) {
  std::vector<std::string> values;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // The "=" is part of the comparison, so a key does not match a longer key that begins with it.
    // Only the first "=" separates: "k=a=b" gives "a=b" for k.
    if (line.rfind(key + "=", 0) == 0)
      values.push_back(line.substr(key.size() + 1));
    pos = end + 1;
  }
  return values;
}

// Removes the first line that carries all three fragments and leaves the rest as it was. A second
// notice would stay in the result, so a test that compares it with "" also proves that the notice
// came just once.
std::string WithoutStoredNotice(const std::string& err, bool* found) {
  static const std::string kStart = "Tavrin: ";
  static const std::string kMark = "通のメールを送信箱 ";
  static const std::string kNotYet = "まだ送信されていません。";
  std::size_t pos = 0;
  while (pos < err.size()) {
    std::size_t end = err.find('\n', pos);
    // end moves past the newline, so the line is removed together with its line end and no blank
    // line stays behind.
    end = end == std::string::npos ? err.size() : end + 1;
    std::string line = err.substr(pos, end - pos);
    if (line.rfind(kStart, 0) == 0 && line.find(kMark) != std::string::npos &&
        line.find(kNotYet) != std::string::npos) {
      if (found) *found = true;
      return err.substr(0, pos) + err.substr(end);
    }
    pos = end;
  }
  if (found) *found = false;
  return err;
}

}  // namespace tavrin::testing
