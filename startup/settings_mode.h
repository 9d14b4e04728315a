// Settings mode: the settings window of the window library, shown over
// frmMain's values.
#ifndef TAVRIN_STARTUP_SETTINGS_MODE_H_
#define TAVRIN_STARTUP_SETTINGS_MODE_H_

#include <string>

#include "settings/frm_main.h"

namespace tavrin {

// Loads the window library and shows the window with form's txtSign,
// chkSign and chkEach until Exit or a close saves them to settings_path;
// then form holds the values left in the window and the result is 0. With
// no display to be had, or no window library to load, writes one Japanese
// line saying so to standard error, then not_understood (what of a
// command line was not understood, when one was given) on a second line,
// and returns kExitNoDisplay (78).
int RunSettingsMode(frmMain& form, const std::string& settings_path,
                    const std::string& not_understood = std::string());

}  // namespace tavrin

#endif  // TAVRIN_STARTUP_SETTINGS_MODE_H_
