#include "window/session_end_qt.h"

#include <fcntl.h>
#include <unistd.h>

#include <QString>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/report.h"
#include "settings/settings_file.h"
#include "window/settings_window_qt.h"

namespace tavrin {
namespace {

// The one SessionEnd that watches now, and the pipe end its signal handler
// writes to.
SessionEnd* active = nullptr;
volatile sig_atomic_t signal_pipe = -1;
// Set once SIGTERM came: the program is on its way out because of it.
volatile sig_atomic_t terminating = 0;

void OnTerminate(int) {
  terminating = 1;
  const int saved_errno = errno;
  const int fd = signal_pipe;
  if (fd >= 0) {
    const char byte = 1;
    // Nothing to do if the pipe is full: one byte waits there already.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

QtMessageHandler previous_handler = nullptr;

// Qt writes its message and then ends the process with status 1; the
// handler ends it first, the program's way.
void OnQtMessage(QtMsgType type, const QMessageLogContext& context,
                 const QString& message) {
  if (type != QtDebugMsg && type != QtInfoMsg && active != nullptr &&
      MeansDisplayLost(message)) {
    active->DisplayLost();
  }
  if (previous_handler != nullptr) {
    previous_handler(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n",
                 qPrintable(qFormatLogMessage(type, context, message)));
  }
}

}  // namespace

bool MeansDisplayLost(const QString& message) {
  return message.startsWith(QLatin1String("The X11 connection broke")) ||
         message.startsWith(QLatin1String("The Wayland connection broke"));
}

SessionEnd::SessionEnd(SettingsWindow* window, std::string settings_path,
                       const ExitStatusFunction& exit_status)
    : window_(window),
      settings_path_(std::move(settings_path)),
      exit_status_(exit_status) {
  active = this;
  terminating = 0;
  previous_handler_ = qInstallMessageHandler(OnQtMessage);
  previous_handler = previous_handler_;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_end_.Reset(fds[0]);
  write_end_.Reset(fds[1]);
  notifier_ =
      std::make_unique<QSocketNotifier>(read_end_.get(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, window_,
                   [this] {
                     char bytes[16];
                     while (::read(read_end_.get(), bytes, sizeof bytes) > 0) {
                     }
                     window_->LeaveQuietly();
                   });
  signal_pipe = write_end_.get();
  struct sigaction action {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, &previous_action_);
}

SessionEnd::~SessionEnd() {
  if (notifier_) {
    // Leaving because of a SIGTERM, a second one is the same request and
    // must not end the process before it reports how the save went: a
    // wrapper such as timeout(1) sends one to the program and one to its
    // process group, and the second can come after the window closed. The
    // handler stays then, with no pipe to write to (and, unlike SIG_IGN,
    // it is not handed on to a program started later).
    signal_pipe = -1;
    if (!terminating) ::sigaction(SIGTERM, &previous_action_, nullptr);
  }
  qInstallMessageHandler(previous_handler_);
  previous_handler = nullptr;
  active = nullptr;
}

void SessionEnd::DisplayLost() {
  active = nullptr;  // nothing below may come back here
  const ProfileWriteStatus status = window_->SaveNow();
  std::fputs(
      "Tavrin: ディスプレイとの接続が切れたため、設定画面を閉じました。\n",
      stderr);
  if (!status.ok()) {
    const std::string text = SaveFailureText(settings_path_, status);
    const std::size_t cut = text.find('\n');
    StderrReporter().Report(text.substr(0, cut), cut == std::string::npos
                                                     ? std::string()
                                                     : text.substr(cut + 1));
  }
  std::fflush(stderr);
  const int code = exit_status_(status.ok() ? SettingsWindowResult::kDisplayLost
                                            : SettingsWindowResult::kNotSaved);
  // Qt would end the process here with exit(1); the same way out, with
  // the program's status.
  std::exit(code);
}

}  // namespace tavrin
