// The sendmail transport: hands each message to a sendmail-compatible
// program (program -oi -f FROM -- RCPT...) with no shell in between, and
// reads the outcome from its exit status and the first line of its standard
// error. The program's standard input is an unlinked temporary file that
// already holds the whole message, so nothing that happens to this process
// afterwards (a signal, a timeout) can hand it a cut message: end of input
// means "end of message" to a sendmail program.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "common/subprocess.h"
#include "common/unique_fd.h"
#include "submit/transport/transport.h"

extern char** environ;

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultTimeoutSeconds = 60;
// How much of the program's standard error is kept; the rest is read and
// dropped so that a chatty program never blocks on a full pipe.
constexpr std::size_t kStderrKept = 4096;
constexpr std::size_t kWriteChunk = 65536;
// program -oi -f FROM --, before the recipients.
constexpr std::size_t kHeadArgs = 5;

// The sysexits.h statuses a sendmail program reports.
constexpr int kExNoUser = 67;
constexpr int kExNoHost = 68;
constexpr int kExUnavailable = 69;
constexpr int kExIoErr = 74;
constexpr int kExTempFail = 75;

// The whole message, line ends as LF (the local sendmail interface; the
// program adds CR LF itself when it relays), in an unlinked file of the
// temporary folder that goes away with its last descriptor.
class MessageFile {
 public:
  // Returns 0 or the errno value of the failure.
  int Write(const std::string& message) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string folder = tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp";
    fd_.Reset(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd_.valid()) {
      // File systems without O_TMPFILE: a named file, unlinked at once.
      std::string name = folder + "/tavrin-mail-XXXXXX";
      fd_.Reset(::mkostemp(name.data(), O_CLOEXEC));
      if (!fd_.valid()) return errno;
      ::unlink(name.c_str());
    }
    std::string chunk;
    chunk.reserve(kWriteChunk + 1);
    for (std::size_t i = 0; i < message.size(); ++i) {
      if (message[i] == '\r' && i + 1 < message.size() &&
          message[i + 1] == '\n') {
        continue;
      }
      chunk += message[i];
      if (chunk.size() >= kWriteChunk || i + 1 == message.size()) {
        if (int error = WriteAll(chunk)) return error;
        chunk.clear();
      }
    }
    return 0;
  }

  off_t size() const { return size_; }

  // A descriptor of its own, read-only and at the start, for one run of
  // the program: a helper that an earlier run left reading it keeps its
  // own position.
  // Returns the descriptor, which the caller closes, or -1 (errno set).
  int OpenForReading() const {
    std::string path = "/proc/self/fd/" + std::to_string(fd_.get());
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3);
      if (fd >= 0) ::lseek(fd, 0, SEEK_SET);
    }
    if (fd >= 0 && fd < 3) {
      // Given as standard input by posix_spawn's dup2, a descriptor that is
      // already 0 would keep its close-on-exec flag.
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      fd = moved;
    }
    return fd;
  }

 private:
  int WriteAll(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      done += static_cast<std::size_t>(n);
    }
    size_ += static_cast<off_t>(bytes.size());
    return 0;
  }

  UniqueFd fd_;
  off_t size_ = 0;
};

// The bytes that the arguments of one run may take (strings and pointers),
// after the environment: half of what the kernel allows, so a program
// that starts another with a few more arguments still can.
std::size_t ArgumentBudget() {
  long arg_max = ::sysconf(_SC_ARG_MAX);
  // Linux allows at most a quarter of the stack limit, and never more than
  // 6 MiB however large that is; sysconf reports only the first.
  std::size_t limit = arg_max > 0 ? static_cast<std::size_t>(arg_max) : 131072;
  limit = std::min<std::size_t>(limit, 2 * 1024 * 1024) / 2;
  std::size_t env = 0;
  for (char** e = environ; e && *e; ++e) env += ::strlen(*e) + 1 + sizeof *e;
  return limit > env + 4096 ? limit - env - 4096 : 4096;
}

// Whether execve can start the file: an ELF binary, or a "#!" script
// whose interpreter exists and may be executed. Empty when it can;
// otherwise why not. A file this process may not read is left to execve.
std::string NotRunnable(const std::string& program) {
  UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::string();
  char head[256] = {};
  ssize_t n = ::read(fd.get(), head, sizeof head - 1);
  if (n >= 4 && std::string(head, 4) ==
                    "\x7f"
                    "ELF")
    return std::string();
  if (n < 2 || head[0] != '#' || head[1] != '!') {
    return "実行できる形式ではありません (先頭に \"#!\" の行がありません)";
  }
  std::string line(head + 2, static_cast<std::size_t>(n) - 2);
  line = line.substr(0, line.find('\n'));
  std::string::size_type begin = line.find_first_not_of(" \t");
  if (begin == std::string::npos) {
    return "実行できる形式ではありません (\"#!\" の行にインタープリタがあり"
           "ません)";
  }
  std::string interpreter =
      line.substr(begin, line.find_first_of(" \t\r", begin) - begin);
  if (::access(interpreter.c_str(), X_OK) != 0) {
    return "\"#!\" の行のインタープリタ " + interpreter +
           " を実行できません (" + ::strerror(errno) + ")";
  }
  return std::string();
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
  std::vector<std::vector<std::string>> Runs(const Envelope& envelope) const;
  MailFailure SendAll(const Envelope& envelope,
                      const std::string& message) const;
  MailFailure RunOnce(const std::vector<std::string>& args,
                      const MessageFile& file) const;
  MailFailure Outcome(const Subprocess& child, const std::string& said,
                      bool read_whole) const;
  MailFailure NotSent(const std::string& why, FailureKind kind) const;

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
  } else {
    why = NotRunnable(program_);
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

// The argument lists of the program's runs: all recipients in one run
// where they fit, else as many runs as the argument limit needs.
// -oi: a line holding only "." is text, not the end of the message. No -t:
// the recipients are the arguments, never the message's headers.
std::vector<std::vector<std::string>> SendmailTransport::Runs(
    const Envelope& envelope) const {
  const std::vector<std::string> head = {program_, "-oi", "-f", envelope.from,
                                         "--"};
  std::size_t head_size = sizeof(char*);  // the closing null pointer
  for (const std::string& a : head) head_size += a.size() + 1 + sizeof(char*);
  const std::size_t budget = ArgumentBudget();
  std::vector<std::vector<std::string>> runs;
  std::size_t used = 0;
  for (const std::string& rcpt : envelope.recipients) {
    const std::size_t cost = rcpt.size() + 1 + sizeof(char*);
    if (runs.empty() ||
        (used + cost > budget && runs.back().size() > head.size())) {
      runs.push_back(head);
      used = head_size;
    }
    runs.back().push_back(rcpt);
    used += cost;
  }
  return runs;
}

MailFailure SendmailTransport::SendAll(const Envelope& envelope,
                                       const std::string& message) const {
  MessageFile file;
  if (int error = file.Write(message)) {
    return NotSent(std::string("のためのメールの一時ファイルを書けません (") +
                       ::strerror(error) + ")",
                   FailureKind::kTemporary);
  }
  const std::vector<std::vector<std::string>> runs = Runs(envelope);
  MailFailure first;
  std::size_t failed = 0;
  std::string first_failed_rcpt;
  for (const std::vector<std::string>& args : runs) {
    MailFailure f = RunOnce(args, file);
    if (!f.failed()) continue;
    failed += args.size() - kHeadArgs;
    if (!first.failed()) {
      first = std::move(f);
      first_failed_rcpt = args[kHeadArgs];
    }
  }
  if (runs.size() > 1 && first.failed()) {
    first.description +=
        " (宛先 " + std::to_string(envelope.recipients.size()) + " 件を " +
        std::to_string(runs.size()) + " 回に分けて渡し、そのうち " +
        std::to_string(failed) + " 件 (最初は " + Shown(first_failed_rcpt) +
        ") に送れませんでした。)";
  }
  return first;
}

MailFailure SendmailTransport::RunOnce(const std::vector<std::string>& args,
                                       const MessageFile& file) const {
  UniqueFd input(file.OpenForReading());
  if (!input.valid()) {
    return NotSent(std::string("のためのメールの一時ファイルを開けません (") +
                       ::strerror(errno) + ")",
                   FailureKind::kTemporary);
  }
  std::string errors(kStderrKept, '\0');
  OutputBuffer error_output{errors.data(), errors.size()};
  ChildSpec spec;
  spec.argv = args;
  spec.stdin_fd = input.get();
  spec.err = &error_output;
  Subprocess child;
  if (int error = child.Start(spec)) {
    return NotSent(std::string("を起動できません (") + ::strerror(error) + ")",
                   FailureKind::kPermanent);
  }
  if (!child.Wait(Clock::now() + std::chrono::seconds(timeout_seconds_))) {
    // The program had the whole message and its group has been ended: it
    // may have handed it on before that.
    return {kMapFailure,
            "送信プログラム " + program_ + " が " +
                std::to_string(timeout_seconds_) +
                " 秒以内に応答しなかったので止めました。メールは送られた"
                "可能性があります。",
            FailureKind::kTemporary};
  }
  errors.resize(error_output.used);
  // The program reads the file through the same open description, so its
  // offset says how far it read.
  const off_t read_to = ::lseek(input.get(), 0, SEEK_CUR);
  return Outcome(child, FirstLine(errors), read_to >= file.size());
}

MailFailure SendmailTransport::NotSent(const std::string& why,
                                       FailureKind kind) const {
  return {
      kMapFailure,
      "送信プログラム " + program_ + " " + why + "。メールは送っていません。",
      kind};
}

// The exit status by sysexits.h: a refused recipient (67), temporary
// conditions (68 no host, 69 unavailable, 74 I/O error, 75), anything
// else a hard failure.
FailureKind KindOfExit(int code) {
  switch (code) {
    case kExNoUser:
      return FailureKind::kRecipient;
    case kExNoHost:
    case kExUnavailable:
    case kExIoErr:
    case kExTempFail:
      return FailureKind::kTemporary;
    default:
      return FailureKind::kPermanent;
  }
}

MailFailure SendmailTransport::Outcome(const Subprocess& child,
                                       const std::string& said,
                                       bool read_whole) const {
  const int status = child.status();
  if (status >= 0 && WIFSIGNALED(status)) {
    return {kMapFailure,
            "送信プログラム " + program_ + " が " +
                SignalName(WTERMSIG(status)) +
                " で終わりました。メールは送られた可能性があります。",
            FailureKind::kTemporary};
  }
  if (status < 0 || !WIFEXITED(status)) {
    return {kMapFailure,
            "送信プログラム " + program_ +
                " の終了状態が分かりません。メールは送られた可能性があります。",
            FailureKind::kTemporary};
  }
  const int code = WEXITSTATUS(status);
  if (code != 0) {
    return {code,
            said.empty() ? "送信プログラム " + program_ + " が終了コード " +
                               std::to_string(code) + " で終わりました。"
                         : said,
            KindOfExit(code)};
  }
  if (!read_whole) {
    return {kMapFailure,
            "送信プログラム " + program_ +
                " がメールを最後まで読まずに終わりました。メールは送られて"
                "いない可能性があります。" +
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
    result.failure = SendAll(envelope, message);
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
