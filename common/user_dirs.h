// Where the user's files live: the home folder and the XDG base folders.
#ifndef TAVRIN_COMMON_USER_DIRS_H_
#define TAVRIN_COMMON_USER_DIRS_H_

#include <string>

namespace tavrin {

// $HOME, or the password database's entry when HOME is unset or empty (as
// under some cron daemons and service managers). Empty when neither knows.
std::string HomeFolder();

// $XDG_CONFIG_HOME when it is an absolute path (the XDG rules ignore a
// relative one), else HomeFolder() + "/.config".
std::string ConfigHome();

// $XDG_DATA_HOME when it is an absolute path, else
// HomeFolder() + "/.local/share".
std::string DataHome();

// $XDG_STATE_HOME when it is an absolute path, else
// HomeFolder() + "/.local/state".
std::string StateHome();

// "~/x" becomes HomeFolder() + "/x"; any other text is returned as it is.
std::string ExpandHome(const std::string& path);

// The login name from the password database; empty when it has none.
std::string LoginName();

}  // namespace tavrin

#endif  // TAVRIN_COMMON_USER_DIRS_H_
