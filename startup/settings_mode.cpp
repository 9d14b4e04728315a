#include "startup/settings_mode.h"

#include "common/qt_entries.h"
#include "common/report.h"
#include "settings/settings_window.h"
#include "startup/exit_status.h"
#include "startup/qt_loader.h"

namespace tavrin {
namespace {

// Called from the library's C frame, so nothing may be thrown through it.
void StoreValues(void* context, const char* sign_text, size_t sign_length,
                 int16_t sign_flag, int16_t each_flag) noexcept {
  auto* form = static_cast<frmMain*>(context);
  try {
    form->txtSign.assign(sign_text, sign_length);
  } catch (...) {
    // Out of memory: the text was saved already, only the copy is lost.
  }
  form->chkSign = sign_flag;
  form->chkEach = each_flag;
}

SettingsWindowResult ResultOf(int window_result) {
  switch (window_result) {
    case TAVRIN_QT_WINDOW_CLOSED:
      return SettingsWindowResult::kClosed;
    case TAVRIN_QT_WINDOW_NOT_SAVED:
      return SettingsWindowResult::kNotSaved;
    case TAVRIN_QT_WINDOW_DISPLAY_LOST:
      return SettingsWindowResult::kDisplayLost;
    default:
      return SettingsWindowResult::kNoDisplay;
  }
}

// Called from the library's C frame as it ends the process.
int ExitStatusOf(void*, int window_result) noexcept {
  return ExitStatusFor(ResultOf(window_result));
}

}  // namespace

int RunSettingsMode(frmMain& form, const std::string& settings_path,
                    const std::string& not_understood) {
  const QtLibrary& library = LoadQtLibrary();
  if (library.entries == nullptr) {
    StderrReporter().Report("設定画面を表示できません: " + library.problem,
                            not_understood);
    return kExitNoDisplay;
  }
  const int result = library.entries->run_settings_window(
      form.txtSign.data(), form.txtSign.size(), form.chkSign, form.chkEach,
      form.Label2.data(), form.Label2.size(), settings_path.c_str(),
      StoreValues, ExitStatusOf, &form);
  const SettingsWindowResult ended = ResultOf(result);
  // The library has said that no display could be had; a command line that
  // was meant for a send is told on the next line.
  if (ended == SettingsWindowResult::kNoDisplay && !not_understood.empty()) {
    ReportDetailLine(not_understood);
  }
  return ExitStatusFor(ended);
}

}  // namespace tavrin
