// The entry points of libtavrin-qt.so: the C table of common/qt_entries.h
// over the settings window and the message-box reporter. Nothing else of the
// library is visible to the program that loads it.
#include <string>

#include "common/qt_entries.h"
#include "settings/frm_main.h"
#include "settings/settings_window.h"
#include "window/report_box.h"

namespace {

// A C caller cannot take a C++ exception; an error inside Qt or the settings
// file ends the call as a failure instead.
int RunSettingsWindowEntry(const char* sign_text, size_t sign_length,
                           int16_t sign_flag, int16_t each_flag,
                           const char* label2, size_t label2_length,
                           const char* settings_path,
                           TavrinStoreWindowValues store,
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
    const tavrin::SettingsWindowResult result =
        tavrin::RunSettingsWindow(form, settings_path);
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
        break;
    }
  } catch (...) {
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
    ReportErrorEntry,      ReportInfoEntry,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TavrinQtEntries*
tavrin_qt_entries(void) {
  return &kEntries;
}
