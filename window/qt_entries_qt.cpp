// The entry points of libtavrin-qt.so: the C table of common/qt_entries.h
// over the settings window and the message-box reporter. Nothing else of the
// library is visible to the program that loads it.
#include <cstdio>
#include <exception>
#include <string>

#include "common/printable.h"
#include "common/qt_entries.h"
#include "settings/frm_main.h"
#include "settings/settings_window.h"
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

constexpr TavrinQtEntries kEntries = {
    TAVRIN_QT_ABI_VERSION,
    sizeof(TavrinQtEntries),
    RunSettingsWindowEntry,
    ReportErrorEntry,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TavrinQtEntries*
tavrin_qt_entries(void) {
  return &kEntries;
}
