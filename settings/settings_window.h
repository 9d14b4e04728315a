// Settings mode: the Qt window built from frmMain.
#ifndef TAVRIN_SETTINGS_SETTINGS_WINDOW_H_
#define TAVRIN_SETTINGS_SETTINGS_WINDOW_H_

#include <functional>
#include <string>

#include "settings/frm_main.h"

namespace tavrin {

// How a run of the settings window ended; start-up maps it to an exit status.
enum class SettingsWindowResult {
  kClosed,       // Exit or a close saved the values
  kNotSaved,     // the window was left but its values could not be saved
  kNoDisplay,    // no display could be had; nothing was shown
  kDisplayLost,  // the display went away while the window was shown; the
                 // values were saved as a close saves them
};

// The exit status the program ends with after a window that ended so.
using ExitStatusFunction = std::function<int(SettingsWindowResult)>;

// Shows the settings window with form's values until Exit or a close saves
// them to settings_path; returns kClosed then, or kNotSaved when the window
// was left without saving (closed again after a failed save, which the user
// was told in a message box, or ended by SIGTERM with a save that failed).
// SIGTERM leaves the window as a close does. With no display to be had,
// writes a one-line Japanese explanation to standard error and returns
// kNoDisplay. When the display goes away while the window is shown, the
// values are saved as a close saves them, a Japanese line goes to standard
// error, and the process ends at once with exit_status(kDisplayLost), or
// exit_status(kNotSaved) when that save failed: the window toolkit cannot
// go on without its display.
SettingsWindowResult RunSettingsWindow(frmMain& form,
                                       const std::string& settings_path,
                                       const ExitStatusFunction& exit_status);

}  // namespace tavrin

#endif  // TAVRIN_SETTINGS_SETTINGS_WINDOW_H_
