// Program start: load the stored defaults, parse the command line, then send
// (and end) or fall through to the settings window.
#ifndef TAVRIN_STARTUP_STARTUP_H_
#define TAVRIN_STARTUP_STARTUP_H_

#include <optional>
#include <string>
#include <vector>

#include "settings/frm_main.h"

namespace tavrin {

// Loads the settings from settings_path into form (txtSign, chkSign,
// chkEach), builds the run's SendRequest from them and parses words over it.
// Send mode: calls SendMailFile with form's mail controls and returns the
// exit status of the run; the settings file is never written. Settings mode
// (no usable command line): returns nullopt and the caller shows the window.
std::optional<int> StartUp(frmMain& form, const std::vector<std::string>& words,
                           const std::string& settings_path);

}  // namespace tavrin

#endif  // TAVRIN_STARTUP_STARTUP_H_
