#include "common/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace tavrin {
namespace {

using Clock = Subprocess::Clock;

// A close-on-exec pipe whose ends are never 0, 1 or 2: posix_spawn's dup2
// onto the same number would keep the close-on-exec flag, and the child
// would start without that stream.
int MakePipe(UniqueFd* read_end, UniqueFd* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  for (int& fd : fds) {
    if (fd >= 3) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = moved;
  }
  read_end->Reset(fds[0]);
  write_end->Reset(fds[1]);
  if (!read_end->valid() || !write_end->valid()) return EMFILE;
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return 0;
}

// Through syscall() because glibc 2.36's <sys/pidfd.h> lacks C linkage for
// C++ callers.
int OpenPidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The group to kill when this process is ended by a signal while it waits
// for a child started with end_with_us. One such child runs at a time.
volatile sig_atomic_t g_group_to_end = 0;
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
struct sigaction g_saved[sizeof kEndingSignals / sizeof kEndingSignals[0]];

void EndGroupAndDie(int sig) {
  const pid_t group = static_cast<pid_t>(g_group_to_end);
  if (group > 0) ::kill(-group, SIGKILL);
  // SA_RESETHAND put the default action back; it ends this process once
  // the handler returns.
  ::raise(sig);
}

// Handles the ending signals that would otherwise end this process at
// once; signals the program ignores or handles itself are left alone.
void GuardGroup(pid_t group) {
  g_group_to_end = group;
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    struct sigaction guard = {};
    guard.sa_handler = EndGroupAndDie;
    guard.sa_flags = SA_RESETHAND;
    sigemptyset(&guard.sa_mask);
    ::sigaction(kEndingSignals[i], nullptr, &g_saved[i]);
    if (g_saved[i].sa_handler == SIG_DFL &&
        !(g_saved[i].sa_flags & SA_SIGINFO)) {
      ::sigaction(kEndingSignals[i], &guard, nullptr);
    }
  }
}

void UnguardGroup() {
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    struct sigaction now;
    ::sigaction(kEndingSignals[i], nullptr, &now);
    if (now.sa_handler == EndGroupAndDie) {
      ::sigaction(kEndingSignals[i], &g_saved[i], nullptr);
    }
  }
  g_group_to_end = 0;
}

// The spawn settings every child gets: a group of its own, no blocked
// signal, SIGPIPE at its default, whatever this process has.
void SetUpAttributes(posix_spawnattr_t* attr) {
  posix_spawnattr_init(attr);
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &pipe_only);
  posix_spawnattr_setpgroup(attr, 0);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK |
                                     POSIX_SPAWN_SETSIGDEF |
                                     POSIX_SPAWN_SETPGROUP);
}

}  // namespace

Subprocess::~Subprocess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    Reap();
  }
}

int Subprocess::Start(const ChildSpec& spec) {
  if (spec.argv.empty()) return EINVAL;
  UniqueFd out_write, err_write;
  if (spec.out) {
    if (int error = MakePipe(&out_read_, &out_write)) return error;
  }
  if (spec.err) {
    if (int error = MakePipe(&err_read_, &err_write)) return error;
  }
  out_ = spec.out;
  err_ = spec.err;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, spec.stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.out) {
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (spec.err) posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawnattr_t attr;
  SetUpAttributes(&attr);

  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // An ending signal that arrives between the spawn and the guard would end
  // this process and leave the child running: it waits, blocked, until the
  // guard is in place (the child starts with no signal blocked).
  sigset_t ending, old_mask;
  sigemptyset(&ending);
  for (int sig : kEndingSignals) sigaddset(&ending, sig);
  if (spec.end_with_us) ::pthread_sigmask(SIG_BLOCK, &ending, &old_mask);
  pid_t pid = -1;
  int error =
      ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error == 0) {
    pid_ = pid;
    pidfd_.Reset(OpenPidfd(pid));
    if (spec.end_with_us) {
      end_with_us_ = true;
      GuardGroup(pid);
    }
  }
  if (spec.end_with_us) ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (error != 0) {
    out_read_.Reset();
    err_read_.Reset();
    return error;
  }
  return 0;
}

bool Subprocess::Wait(Clock::time_point deadline) {
  if (pid_ <= 0) return false;
  while (!Exited(/*reap=*/true)) {
    if (Clock::now() >= deadline) {
      EndGroup();
      return false;
    }
    PollOnce(deadline);
  }
  // What the child wrote before it ended is in the pipes already; whatever
  // still holds them open (a helper it left behind) is not waited for.
  DrainOutput();
  out_read_.Reset();
  err_read_.Reset();
  return true;
}

// True once the child has ended; reaps it when asked, else leaves it a
// zombie so that its process group id cannot be taken by another process.
bool Subprocess::Exited(bool reap) {
  if (reaped_) return true;
  int r;
  if (reap) {
    int status = 0;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      Reaped(status);
      return true;
    }
  } else {
    siginfo_t info = {};
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info,
                   WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == pid_) return true;
  }
  // ECHILD: reaped elsewhere (SIGCHLD ignored); its status is lost.
  if (r < 0 && errno == ECHILD) Reaped(-1);
  return reaped_;
}

void Subprocess::Reaped(int status) {
  reaped_ = true;
  status_ = status;
  if (end_with_us_) {
    UnguardGroup();
    end_with_us_ = false;
  }
}

void Subprocess::PollOnce(Clock::time_point until) {
  struct pollfd fds[3];
  nfds_t n = 0;
  int out_at = -1, err_at = -1;
  if (out_read_.valid()) {
    out_at = static_cast<int>(n);
    fds[n++] = {out_read_.get(), POLLIN, 0};
  }
  if (err_read_.valid()) {
    err_at = static_cast<int>(n);
    fds[n++] = {err_read_.get(), POLLIN, 0};
  }
  if (pidfd_.valid()) fds[n++] = {pidfd_.get(), POLLIN, 0};
  if (::poll(fds, n, SliceMs(until)) <= 0) return;
  if (out_at >= 0 && fds[out_at].revents) ReadSome(&out_read_, out_);
  if (err_at >= 0 && fds[err_at].revents) ReadSome(&err_read_, err_);
}

// Returns false once nothing more can be read now; closes fd at its end.
bool Subprocess::ReadSome(UniqueFd* fd, OutputBuffer* buffer) {
  char sink[4096];
  char* into = sink;
  std::size_t room = sizeof sink;
  if (buffer->used < buffer->capacity) {
    into = buffer->data + buffer->used;
    room = buffer->capacity - buffer->used;
  }
  ssize_t n = ::read(fd->get(), into, room);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  if (n <= 0) {
    fd->Reset();
    return false;
  }
  if (into == sink) {
    buffer->overflowed = true;
  } else {
    buffer->used += static_cast<std::size_t>(n);
  }
  explicit_bzero(sink, sizeof sink);
  return true;
}

void Subprocess::DrainOutput() {
  while (out_read_.valid() && ReadSome(&out_read_, out_)) {
  }
  while (err_read_.valid() && ReadSome(&err_read_, err_)) {
  }
}

// SIGTERM to the group, SIGKILL to it once the child has gone or the grace
// has passed. The child stays a zombie until the SIGKILL, so the group id
// still names its group and no stranger's.
void Subprocess::EndGroup() {
  ::kill(-pid_, SIGTERM);
  // A stopped process (one that read the terminal from the background)
  // acts on SIGTERM only once it runs again.
  ::kill(-pid_, SIGCONT);
  const Clock::time_point until = Clock::now() + kKillGrace;
  while (!Exited(/*reap=*/false) && Clock::now() < until) {
    struct pollfd p = {pidfd_.get(), POLLIN, 0};
    ::poll(&p, pidfd_.valid() ? 1 : 0, SliceMs(until));
  }
  ::kill(-pid_, SIGKILL);
  Reap();
  out_read_.Reset();
  err_read_.Reset();
}

void Subprocess::Reap() {
  if (reaped_) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  Reaped(r == pid_ ? status : -1);
}

// Milliseconds to poll before until; short slices without a pidfd, since
// then nothing wakes us when the child ends.
int Subprocess::SliceMs(Clock::time_point until) const {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  until - Clock::now())
                  .count() +
              1;
  left = std::max<decltype(left)>(left, 0);
  if (!pidfd_.valid()) left = std::min<decltype(left)>(left, 20);
  return static_cast<int>(std::min<decltype(left)>(left, 1 << 30));
}

}  // namespace tavrin
