// How the settings window meets the end of its session while it is shown:
// SIGTERM (a logout, systemd, kill) leaves it as a close does, and a
// display that goes away ends the process with a Japanese line and a status
// from the program's table instead of Qt's English one and exit status 1.
// Qt only; not for core code.
#ifndef TAVRIN_WINDOW_SESSION_END_QT_H_
#define TAVRIN_WINDOW_SESSION_END_QT_H_

#include <QSocketNotifier>
#include <QtGlobal>
#include <csignal>
#include <memory>
#include <string>

#include "common/unique_fd.h"
#include "settings/settings_window.h"

namespace tavrin {

class SettingsWindow;

// Watches for both while it lives; one at a time. window and exit_status
// must outlive it.
class SessionEnd {
 public:
  SessionEnd(SettingsWindow* window, std::string settings_path,
             const ExitStatusFunction& exit_status);
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;
  // Puts the earlier SIGTERM action and message handler back; after a
  // SIGTERM, its own handler stays instead and does nothing, so that
  // further ones do not end the little the program still does before it
  // exits.
  ~SessionEnd();

  // What the process does when its display is gone: saves the window's
  // values, writes the Japanese line (and why the save failed, if it did)
  // to standard error, and exits with the status for kDisplayLost, or for
  // kNotSaved when the save failed. Never returns.
  [[noreturn]] void DisplayLost();

 private:
  SettingsWindow* window_;
  std::string settings_path_;
  const ExitStatusFunction& exit_status_;
  UniqueFd read_end_;
  UniqueFd write_end_;
  std::unique_ptr<QSocketNotifier> notifier_;
  struct sigaction previous_action_ {};
  QtMessageHandler previous_handler_ = nullptr;
};

// Whether a message Qt writes as it gives up means the display is gone:
// "The X11 connection broke ..." and "The Wayland connection broke ...".
bool MeansDisplayLost(const QString& message);

}  // namespace tavrin

#endif  // TAVRIN_WINDOW_SESSION_END_QT_H_
