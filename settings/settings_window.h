// Settings mode: the Qt window built from frmMain.
#ifndef TAVRIN_SETTINGS_SETTINGS_WINDOW_H_
#define TAVRIN_SETTINGS_SETTINGS_WINDOW_H_

#include <string>

#include "settings/frm_main.h"

namespace tavrin {

// How a run of the settings window ended; start-up maps it to an exit status.
enum class SettingsWindowResult {
  kClosed,     // Exit or a close saved the values
  kNotSaved,   // the window was left but its values could not be saved
  kNoDisplay,  // no display could be had; nothing was shown
};

// Shows the settings window with form's values until Exit or a close saves
// them to settings_path; returns kClosed then, or kNotSaved when the save
// failed (which the user was told in a message box). With no display to be
// had, writes a one-line Japanese explanation to standard error and returns
// kNoDisplay.
SettingsWindowResult RunSettingsWindow(frmMain& form,
                                       const std::string& settings_path);

}  // namespace tavrin

#endif  // TAVRIN_SETTINGS_SETTINGS_WINDOW_H_
