// Settings mode: the Qt window built from frmMain.
#ifndef TAVRIN_SETTINGS_SETTINGS_WINDOW_H_
#define TAVRIN_SETTINGS_SETTINGS_WINDOW_H_

#include <string>

#include "settings/frm_main.h"

namespace tavrin {

// Shows the settings window with form's values until Exit or a close saves
// them to settings_path; returns 0 then, or kExitNotSaved (74) when the save
// failed (which the user was told in a message box). With no display to be
// had, writes a one-line Japanese explanation to standard error and returns
// kExitNoDisplay (78).
int RunSettingsWindow(frmMain& form, const std::string& settings_path);

}  // namespace tavrin

#endif  // TAVRIN_SETTINGS_SETTINGS_WINDOW_H_
