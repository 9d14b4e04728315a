// The sendmail transport: hands each message to a sendmail-compatible
// program (program -oi -f FROM -- RCPT...) on its standard input, with no
// shell in between, and reads the outcome from its exit status and the first
// line of its standard error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "submit/transport/transport.h"

extern char** environ;

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultTimeoutSeconds = 60;
// How long a program that timed out gets to end on SIGTERM before SIGKILL.
constexpr auto kKillGrace = std::chrono::seconds(2);
// How much of the program's standard error is kept; the rest is read and
// dropped so that a chatty program never blocks on a full pipe.
constexpr std::size_t kStderrKept = 4096;
constexpr std::size_t kWriteChunk = 65536;

// A close-on-exec pipe whose ends are never 0, 1 or 2: posix_spawn's dup2
// onto the same number would keep the close-on-exec flag, and the child
// would start without that stream.
bool MakePipe(UniqueFd* read_end, UniqueFd* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int& fd : fds) {
    if (fd >= 3) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = moved;
  }
  read_end->Reset(fds[0]);
  write_end->Reset(fds[1]);
  return read_end->valid() && write_end->valid();
}

void SetNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Blocks SIGPIPE in this thread while a pipe is written, so that a program
// that stops reading shows up as EPIPE instead of ending this process; a
// SIGPIPE raised meanwhile is taken off the pending set before unblocking.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (!was_pending_) {
      const struct timespec zero = {0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

// Through syscall() because glibc 2.36's <sys/pidfd.h> lacks C linkage for
// C++ callers.
int OpenPidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// A started program; reaped by the time this object is gone, killed first if
// it has not ended.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid), pidfd_(OpenPidfd(pid)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      WaitBlocking();
    }
  }
  bool reaped() const { return reaped_; }
  int status() const { return status_; }
  // A descriptor that polls readable once the program has ended, or -1 when
  // the kernel has none (then TryReap must be polled).
  int pidfd() const { return pidfd_.get(); }

  bool TryReap() {
    if (reaped_) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
      status_ = status;
    }
    return reaped_;
  }

  // SIGTERM, then SIGKILL if it is still there after the grace period.
  void Stop() {
    if (TryReap()) return;
    ::kill(pid_, SIGTERM);
    const Clock::time_point until = Clock::now() + kKillGrace;
    while (!TryReap() && Clock::now() < until) WaitForEnd(until);
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    WaitBlocking();
  }

  // Sleeps until the program may have ended or until the deadline.
  void WaitForEnd(Clock::time_point until) const {
    struct pollfd p = {pidfd_.get(), POLLIN, 0};
    ::poll(&p, pidfd_.valid() ? 1 : 0, SliceMs(until));
  }

  // Milliseconds to poll before until; short slices without a pidfd, since
  // then nothing wakes us when the program ends.
  int SliceMs(Clock::time_point until) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - Clock::now())
                    .count() +
                1;
    left = std::max<decltype(left)>(left, 0);
    if (!pidfd_.valid()) left = std::min<decltype(left)>(left, 20);
    return static_cast<int>(std::min<decltype(left)>(left, 1 << 30));
  }

 private:
  void WaitBlocking() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = status;
  }

  pid_t pid_;
  UniqueFd pidfd_;
  bool reaped_ = false;
  int status_ = 0;
};

// What happened while the message was handed over.
struct Exchange {
  bool timed_out = false;
  bool input_closed_early = false;  // the program stopped reading (EPIPE)
  int write_error = 0;              // any other write failure
  std::string stderr_text;          // the first kStderrKept bytes
};

// Feeds input to the program and collects its standard error until it has
// ended, or until the deadline passes (then timed_out, program still
// running).
class Pump {
 public:
  Pump(Child* child, UniqueFd* input, UniqueFd* errors, const std::string& data)
      : child_(child), input_(input), errors_(errors), data_(data) {
    SetNonBlocking(input_->get());
    SetNonBlocking(errors_->get());
  }

  Exchange Run(Clock::time_point deadline) {
    SigpipeBlock no_sigpipe;
    if (data_.empty()) input_->Reset();
    while (!child_->TryReap() || errors_->valid()) {
      if (child_->reaped()) {
        // Whatever it wrote before ending is in the pipe already; anything
        // still holding the pipe open (a helper it left behind) is not
        // waited for.
        DrainErrors();
        errors_->Reset();
        if (input_->valid()) result_.input_closed_early = true;
        break;
      }
      if (Clock::now() >= deadline) {
        result_.timed_out = true;
        break;
      }
      PollOnce(deadline);
    }
    input_->Reset();
    return result_;
  }

 private:
  void PollOnce(Clock::time_point deadline) {
    struct pollfd fds[3];
    nfds_t n = 0;
    int input_at = -1, errors_at = -1;
    if (input_->valid()) {
      input_at = static_cast<int>(n);
      fds[n++] = {input_->get(), POLLOUT, 0};
    }
    if (errors_->valid()) {
      errors_at = static_cast<int>(n);
      fds[n++] = {errors_->get(), POLLIN, 0};
    }
    if (child_->pidfd() >= 0) fds[n++] = {child_->pidfd(), POLLIN, 0};
    if (::poll(fds, n, child_->SliceMs(deadline)) <= 0) return;
    if (input_at >= 0 && fds[input_at].revents) WriteSome();
    if (errors_at >= 0 && fds[errors_at].revents) ReadErrors();
  }

  void WriteSome() {
    std::size_t size = std::min(kWriteChunk, data_.size() - written_);
    ssize_t n = ::write(input_->get(), data_.data() + written_, size);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      if (errno == EPIPE) {
        result_.input_closed_early = true;
      } else {
        result_.write_error = errno;
      }
      input_->Reset();
      return;
    }
    written_ += static_cast<std::size_t>(n);
    // Closing is what tells the program the message is complete.
    if (written_ == data_.size()) input_->Reset();
  }

  // Returns false once nothing more can be read now.
  bool ReadErrors() {
    char buffer[4096];
    ssize_t n = ::read(errors_->get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (n <= 0) {
      errors_->Reset();
      return false;
    }
    std::size_t keep = std::min(static_cast<std::size_t>(n),
                                kStderrKept - result_.stderr_text.size());
    result_.stderr_text.append(buffer, keep);
    return true;
  }

  void DrainErrors() {
    while (errors_->valid() && ReadErrors()) {
    }
  }

  Child* child_;
  UniqueFd* input_;
  UniqueFd* errors_;
  const std::string& data_;
  std::size_t written_ = 0;
  Exchange result_;
};

// The local sendmail interface takes lines ending in LF; the program adds
// CR LF itself when it relays.
std::string ToLocalLineEnds(const std::string& message) {
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\r' && i + 1 < message.size() &&
        message[i + 1] == '\n') {
      continue;
    }
    out += message[i];
  }
  return out;
}

// The first line of text, without surrounding white space.
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  const char* space = " \t\r\v\f";
  std::string::size_type begin = line.find_first_not_of(space);
  if (begin == std::string::npos) return std::string();
  return line.substr(begin, line.find_last_not_of(space) - begin + 1);
}

// Envelope addresses were checked before they got here; this is the last
// guard before they become arguments: nothing the program could take for an
// option, no white space or control character, one local part and domain.
bool IsSafeArgument(const std::string& address) {
  if (address.empty() || address.size() > 320 || address[0] == '-') {
    return false;
  }
  for (unsigned char c : address) {
    if (c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == ',') {
      return false;
    }
  }
  std::string::size_type at = address.rfind('@');
  return at != std::string::npos && at > 0 && at + 1 < address.size();
}

// An address as it may be shown in a message: control characters as "?".
std::string Shown(const std::string& text) {
  std::string shown = text.substr(0, 200);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = '?';
  }
  return shown;
}

std::string SignalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev
                : "シグナル " + std::to_string(sig);
}

class SendmailTransport : public Transport {
 public:
  explicit SendmailTransport(const MailProfile& profile)
      : program_(profile.sendmail_program.empty() ? "/usr/sbin/sendmail"
                                                  : profile.sendmail_program),
        timeout_seconds_(profile.sendmail_timeout > 0
                             ? profile.sendmail_timeout
                             : kDefaultTimeoutSeconds) {}

  MailFailure Open() override;
  SendResult Send(const Envelope& envelope,
                  const std::string& message) override;
  MailFailure Close() override { return MailFailure(); }

 private:
  MailFailure CheckEnvelope(const Envelope& envelope) const;
  std::vector<std::string> Arguments(const Envelope& envelope) const;
  MailFailure Deliver(const Envelope& envelope, const std::string& data) const;
  MailFailure Outcome(const Child& child, const Exchange& exchange) const;

  std::string program_;
  int timeout_seconds_;
};

MailFailure SendmailTransport::Open() {
  struct stat st;
  std::string why;
  if (::stat(program_.c_str(), &st) != 0) {
    why = std::string("見つかりません (") + ::strerror(errno) + ")";
  } else if (!S_ISREG(st.st_mode)) {
    why = "普通のファイルではありません";
  } else if (::access(program_.c_str(), X_OK) != 0) {
    why = std::string("実行できません (") + ::strerror(errno) + ")";
  }
  if (why.empty()) return MailFailure();
  return {kMapLoginFail,
          "送信プログラム " + program_ + " が" + why +
              "。mailprofile.ini の [Sendmail] program= に sendmail "
              "互換のプログラムを書いてください。",
          FailureKind::kGeneral};
}

MailFailure SendmailTransport::CheckEnvelope(const Envelope& envelope) const {
  if (!IsSafeArgument(envelope.from)) {
    return {kMapFailure,
            "差出人 " + Shown(envelope.from) +
                " は送信プログラムに渡せません。mailprofile.ini の [Mail] "
                "from= を確かめてください。",
            FailureKind::kPermanent};
  }
  if (envelope.recipients.empty()) {
    return {kMapNoRecipients, "宛先がありません。", FailureKind::kPermanent};
  }
  for (const std::string& rcpt : envelope.recipients) {
    if (!IsSafeArgument(rcpt)) {
      return {kMapInvalidRecipient,
              "宛先 " + Shown(rcpt) +
                  " は送信プログラムに渡せない形です。メールは送っていません。",
              FailureKind::kPermanent};
    }
  }
  return MailFailure();
}

std::vector<std::string> SendmailTransport::Arguments(
    const Envelope& envelope) const {
  // -oi: a line holding only "." is text, not the end of the message. No -t:
  // the recipients are the arguments, never the message's headers.
  std::vector<std::string> args = {program_, "-oi", "-f", envelope.from, "--"};
  args.insert(args.end(), envelope.recipients.begin(),
              envelope.recipients.end());
  return args;
}

MailFailure SendmailTransport::Deliver(const Envelope& envelope,
                                       const std::string& data) const {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::seconds(timeout_seconds_);
  UniqueFd in_read, in_write, err_read, err_write;
  if (!MakePipe(&in_read, &in_write) || !MakePipe(&err_read, &err_write)) {
    return {kMapFailure,
            std::string("送信プログラムとの間のパイプを作れません (") +
                ::strerror(errno) + ")。",
            FailureKind::kTemporary};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  // The program starts with no blocked signals and SIGPIPE at its default,
  // whatever this process had.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = Arguments(envelope);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int error = ::posix_spawn(&pid, program_.c_str(), &actions, &attr,
                            argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) {
    return {kMapFailure,
            "送信プログラム " + program_ + " を起動できません (" +
                ::strerror(error) + ")。",
            FailureKind::kPermanent};
  }
  Child child(pid);
  in_read.Reset();
  err_write.Reset();
  Exchange exchange = Pump(&child, &in_write, &err_read, data).Run(deadline);
  if (exchange.timed_out) child.Stop();
  return Outcome(child, exchange);
}

MailFailure SendmailTransport::Outcome(const Child& child,
                                       const Exchange& exchange) const {
  const std::string said = FirstLine(exchange.stderr_text);
  if (exchange.timed_out) {
    return {kMapFailure,
            "送信プログラム " + program_ + " が " +
                std::to_string(timeout_seconds_) +
                " 秒以内に応答しなかったので止めました。メールは送られて"
                "いない可能性があります。",
            FailureKind::kTemporary};
  }
  const int status = child.status();
  if (WIFSIGNALED(status)) {
    return {kMapFailure,
            "送信プログラム " + program_ + " が " +
                SignalName(WTERMSIG(status)) +
                " で終わりました。メールは送られていません。",
            FailureKind::kTemporary};
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (code != 0) {
    return {code,
            said.empty() ? "送信プログラム " + program_ + " が終了コード " +
                               std::to_string(code) + " で終わりました。"
                         : said,
            code == 75 ? FailureKind::kTemporary : FailureKind::kPermanent};
  }
  if (exchange.input_closed_early || exchange.write_error) {
    std::string why =
        exchange.write_error
            ? std::string(" (") + ::strerror(exchange.write_error) + ")"
            : std::string();
    return {kMapFailure,
            "送信プログラム " + program_ +
                " がメールを最後まで読まずに終わりました" + why +
                "。メールは送られていない可能性があります。" +
                (said.empty() ? "" : " " + said),
            FailureKind::kPermanent};
  }
  return MailFailure();
}

SendResult SendmailTransport::Send(const Envelope& envelope,
                                   const std::string& message) {
  SendResult result;
  result.failure = CheckEnvelope(envelope);
  if (result.failure.failed()) return result;
  try {
    result.failure = Deliver(envelope, ToLocalLineEnds(message));
  } catch (const std::bad_alloc&) {
    result.failure = {kMapInsufficientMemory,
                      "メモリが足りないため、メールを送信プログラムに渡せま"
                      "せん。",
                      FailureKind::kTemporary};
  }
  return result;
}

}  // namespace

std::unique_ptr<Transport> MakeSendmailTransport(const MailProfile& profile) {
  return std::make_unique<SendmailTransport>(profile);
}

}  // namespace tavrin
