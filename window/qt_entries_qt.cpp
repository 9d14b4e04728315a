// The entry points of libtavrin-qt.so: the C table of common/qt_entries.h
// over the settings window, the message-box reporter and the logon box. Nothing
// else of the library is visible to the program that loads it.
#include <cstdio>
#include <exception>
#include <string>

#include "common/printable.h"
#include "common/qt_entries.h"
#include "settings/frm_main.h"
#include "settings/settings_window.h"
#include "window/logon_box_qt.h"
#include "window/report_box.h"

namespace {

// The window ended by an error, not for want of a display: says so, with
// the reason where there is one, so that the status 78 is not the only
// trace.
void WindowFailed(const char* why) noexcept {
  std::string line =
      "Tavrin: 設定画面を表示できません: 画面の中でエラーが起きました";
  if (why != nullptr && why[0] != '\0') {
    line += " (" + tavrin::Printable(why, 200) + ")";
  }
  line += "。\n";
  std::fputs(line.c_str(), stderr);
}

// A C caller cannot take a C++ exception; an error inside Qt or the settings
// file ends the call as a failure instead.
int RunSettingsWindowEntry(const char* sign_text, size_t sign_length,
                           int16_t sign_flag, int16_t each_flag,
                           const char* label2, size_t label2_length,
                           const char* settings_path,
                           TavrinStoreWindowValues store,
                           TavrinWindowExitStatus exit_status,
                           void* context) noexcept {
  try {
    tavrin::frmMain form;
    form.txtSign.assign(sign_text, sign_length);
    form.chkSign = sign_flag;
    form.chkEach = each_flag;
    form.Label2.assign(label2, label2_length);
    // The library has its own copy of the reporter: a save that fails is
    // told in a box over the window, as the program's own reports are.
    tavrin::MessageBoxReporter reporter;
    tavrin::Reporter* previous = tavrin::SetReporter(&reporter);
    const tavrin::ExitStatusFunction status_for =
        [exit_status, context](tavrin::SettingsWindowResult ended) {
          int code = TAVRIN_QT_WINDOW_NOT_SAVED;
          if (ended == tavrin::SettingsWindowResult::kDisplayLost) {
            code = TAVRIN_QT_WINDOW_DISPLAY_LOST;
          }
          return exit_status != nullptr ? exit_status(context, code) : 1;
        };
    const tavrin::SettingsWindowResult result =
        tavrin::RunSettingsWindow(form, settings_path, status_for);
    tavrin::SetReporter(previous);
    switch (result) {
      case tavrin::SettingsWindowResult::kClosed:
        if (store != nullptr) {
          store(context, form.txtSign.data(), form.txtSign.size(), form.chkSign,
                form.chkEach);
        }
        return TAVRIN_QT_WINDOW_CLOSED;
      case tavrin::SettingsWindowResult::kNotSaved:
        return TAVRIN_QT_WINDOW_NOT_SAVED;
      case tavrin::SettingsWindowResult::kNoDisplay:
      case tavrin::SettingsWindowResult::kDisplayLost:
        break;
    }
  } catch (const std::exception& e) {
    WindowFailed(e.what());
  } catch (...) {
    WindowFailed("");
  }
  return TAVRIN_QT_WINDOW_NO_DISPLAY;
}

void ReportErrorEntry(const char* text, size_t text_length, const char* detail,
                      size_t detail_length) noexcept {
  try {
    static tavrin::MessageBoxReporter reporter;
    reporter.Report(std::string(text, text_length),
                    std::string(detail, detail_length));
  } catch (...) {
    // The box could not be built: the text still reaches standard error.
    try {
      tavrin::StderrReporter().Report(std::string(text, text_length),
                                      std::string(detail, detail_length));
    } catch (...) {
    }
  }
}

int AskLogonEntry(const char* server, size_t server_length, const char* user,
                  size_t user_length, const char* reason, size_t reason_length,
                  int can_save, TavrinStoreLogonPassword store,
                  void* context) noexcept {
  try {
    tavrin::LogonBoxText text;
    text.server.assign(server, server_length);
    text.user.assign(user, user_length);
    text.reason.assign(reason, reason_length);
    text.can_save = can_save != 0;
    switch (tavrin::RunLogonBox(
        text, [&](const char* password, std::size_t size, bool save) {
          if (store != nullptr) store(context, password, size, save ? 1 : 0);
        })) {
      case tavrin::LogonBoxResult::kEntered:
        return TAVRIN_QT_LOGON_ENTERED;
      case tavrin::LogonBoxResult::kCancelled:
        return TAVRIN_QT_LOGON_CANCELLED;
      case tavrin::LogonBoxResult::kNoDisplay:
        break;
    }
  } catch (...) {
  }
  return TAVRIN_QT_LOGON_NO_DISPLAY;
}

void ReportInfoEntry(const char* text, size_t text_length, const char* detail,
                     size_t detail_length) noexcept {
  try {
    static tavrin::MessageBoxReporter reporter;
    reporter.Inform(std::string(text, text_length),
                    std::string(detail, detail_length));
  } catch (...) {
    // The program has written the text to standard error already.
  }
}

constexpr TavrinQtEntries kEntries = {
    TAVRIN_QT_ABI_VERSION, sizeof(TavrinQtEntries), RunSettingsWindowEntry,
    ReportErrorEntry,      AskLogonEntry,           ReportInfoEntry,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TavrinQtEntries*
tavrin_qt_entries(void) {
  return &kEntries;
}
