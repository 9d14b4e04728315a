// The terminal stays in its line mode (the person can correct what they
// type, Ctrl-C still interrupts); only echo is turned off, and only while
// the password is read.
#include "submit/transport/terminal_logon.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "common/printable.h"
#include "common/unique_fd.h"

namespace tavrin {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile sig_atomic_t caught_signal = 0;

void Catch(int signal) { caught_signal = signal; }

int OpenTerminal() { return ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC); }

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Echo off from construction to destruction, with the ending signals
// caught meanwhile (a read they interrupt returns), so that however the
// read ends the terminal gets its echo back; a signal caught is raised
// again, to its own disposition, once it has.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    caught_signal = 0;
    struct sigaction catcher = {};
    catcher.sa_handler = Catch;
    sigemptyset(&catcher.sa_mask);
    catcher.sa_flags = 0;  // no SA_RESTART: the read must return
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &catcher, &saved_[i]);
    }
    if (::tcgetattr(fd_, &before_) != 0) return;
    struct termios quiet = before_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    ok_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (ok_) ::tcsetattr(fd_, TCSAFLUSH, &before_);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &saved_[i], nullptr);
    }
    if (caught_signal != 0) ::raise(caught_signal);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  struct termios before_ = {};
  struct sigaction saved_[std::size(kEndingSignals)];
  bool ok_ = false;
};

enum class LineEnd { kLine, kEnd, kTooLong };

// Reads one line (without its end) into buffer, at most max bytes; the
// rest of a longer line is read and dropped. kEnd: the input ended, or a
// signal came, before a line end.
LineEnd ReadLine(int fd, char* buffer, std::size_t max, std::size_t* size) {
  *size = 0;
  bool too_long = false;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR && caught_signal == 0) continue;
    if (n <= 0) {
      if (caught_signal != 0 || *size == 0) return LineEnd::kEnd;
      return too_long ? LineEnd::kTooLong : LineEnd::kLine;
    }
    if (c == '\n' || c == '\r') {
      return too_long ? LineEnd::kTooLong : LineEnd::kLine;
    }
    if (*size < max) {
      buffer[(*size)++] = c;
    } else {
      too_long = true;
    }
  }
}

bool SaysYes(int fd) {
  char answer[16];
  std::size_t size = 0;
  if (ReadLine(fd, answer, sizeof answer, &size) != LineEnd::kLine) {
    return false;
  }
  const std::string text(answer, size);
  return text == "y" || text == "Y" || text == "yes" || text == "はい";
}

}  // namespace

bool TerminalAvailable() {
  UniqueFd tty(OpenTerminal());
  return tty.valid() && ::isatty(tty.get());
}

LogonAnswer AskOnTerminal(const LogonRequest& request, Secret* password,
                          bool* save) {
  *save = false;
  password->Wipe();
  UniqueFd tty(OpenTerminal());
  if (!tty.valid() || !::isatty(tty.get())) return LogonAnswer::kCannotAsk;
  std::string intro;
  if (!request.reason.empty()) {
    intro += "Tavrin: " + Printable(request.reason) + "\n";
  }
  intro += "Tavrin: サーバー " + Printable(request.server) + " にユーザー " +
           Printable(request.user) + " でログオンします。\nパスワード: ";
  WriteAll(tty.get(), intro);
  char* typed = password->Prepare(kMaxTypedPassword);
  if (typed == nullptr) return LogonAnswer::kCannotAsk;
  std::size_t size = 0;
  LineEnd end;
  {
    EchoOff quiet(tty.get());
    if (!quiet.ok()) {
      password->Wipe();
      return LogonAnswer::kCannotAsk;
    }
    end = ReadLine(tty.get(), typed, kMaxTypedPassword, &size);
  }
  WriteAll(tty.get(), "\n");
  if (end != LineEnd::kLine || size == 0) {
    password->Wipe();
    WriteAll(tty.get(), end == LineEnd::kTooLong
                            ? "Tavrin: パスワードが長すぎます (" +
                                  std::to_string(kMaxTypedPassword) +
                                  " バイトまで)。\n"
                            : "Tavrin: パスワードの入力を取り消しました。\n");
    return LogonAnswer::kCancelled;
  }
  password->SetSize(size);
  if (request.can_save) {
    WriteAll(tty.get(), "パスワードを保存する (y/N): ");
    *save = SaysYes(tty.get());
  }
  return LogonAnswer::kEntered;
}

}  // namespace tavrin
