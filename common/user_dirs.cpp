/*
 * Finds the user's folders from the environment first and the password database second. The three
 * XDG functions share BaseFolder, which falls back on HomeFolder, and that in turn asks
 * PasswordEntry when HOME is of no use. Nothing is cached, so a changed environment shows in the
 * next call.
 */
#include "common/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tavrin {
namespace {

// The password database's entry for this user, or nullptr. buffer holds the
// strings the entry points into.
passwd* PasswordEntry(passwd* entry, std::vector<char>& buffer) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no figure, so the size is only a first guess.
  buffer.resize(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    passwd* found = nullptr;
    int rc =
        ::getpwuid_r(::getuid(), entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the strings did not fit: the buffer doubles, from 16384 up to 1 MiB in six
    // steps, then the lookup gives up.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return rc == 0 ? found : nullptr;
  }
}

std::string BaseFolder(const char* variable, const char* below_home) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  return HomeFolder() + below_home;
}

}  // namespace

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  passwd entry{};
  std::vector<char> buffer;
  passwd* found = PasswordEntry(&entry, buffer);
  if (found == nullptr || found->pw_dir == nullptr) return std::string();
  // Copied into the returned string before buffer, which holds the characters, is destroyed.
  return found->pw_dir;
}

std::string ConfigHome() { return BaseFolder("XDG_CONFIG_HOME", "/.config"); }

std::string DataHome() { return BaseFolder("XDG_DATA_HOME", "/.local/share"); }

std::string StateHome() {
  return BaseFolder("XDG_STATE_HOME", "/.local/state");
}

std::string ExpandHome(const std::string& path) {
  // substr(1) keeps the slash; "~" alone and "~name/x" do not match and stay as they are.
  if (path.rfind("~/", 0) == 0) return HomeFolder() + path.substr(1);
  return path;
}

std::string LoginName() {
  passwd entry{};
  std::vector<char> buffer;
  passwd* found = PasswordEntry(&entry, buffer);
  if (found == nullptr || found->pw_name == nullptr) return std::string();
  return found->pw_name;
}

}  // namespace tavrin
