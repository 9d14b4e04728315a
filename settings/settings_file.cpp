#include "settings/settings_file.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

#include "settings/profile.h"

namespace tavrin {
namespace {

constexpr char kSection[] = "Setup";
constexpr char kSignatureKey[] = "signature";
constexpr char kSignFlagKey[] = "signflag";
constexpr char kSendTypeKey[] = "sendtype";
// The stored marker for "no signature file"; only this exact spelling.
constexpr char kNoSignature[] = "nosig";

// The user's home folder: $HOME, or the password database's entry when HOME
// is unset or empty (as under some cron daemons). Empty when neither knows.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc =
        ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    return found->pw_dir;
  }
}

// Any value outside int16's range keeps its sign, so a flag that was on
// stays on (65536 must not wrap to 0).
int16_t ToFlag(int value) {
  if (value > std::numeric_limits<int16_t>::max()) {
    return std::numeric_limits<int16_t>::max();
  }
  if (value < std::numeric_limits<int16_t>::min()) {
    return std::numeric_limits<int16_t>::min();
  }
  return static_cast<int16_t>(value);
}

}  // namespace

std::string SettingsFilePath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is to be ignored, by the base-directory rules.
  if (config != nullptr && config[0] == '/') {
    return std::string(config) + "/tavrin/sendmail.ini";
  }
  return HomeFolder() + "/.config/tavrin/sendmail.ini";
}

StoredSettings LoadSettings(const std::string& path) {
  ProfileFile profile = ProfileFile::Load(path);
  StoredSettings settings;
  // The whole stored value is the path: cutting a long one would name a
  // different file, or split a multi-byte character.
  settings.signature = profile.GetString(kSection, kSignatureKey, kNoSignature);
  if (settings.signature == kNoSignature) settings.signature.clear();
  settings.signflag = ToFlag(profile.GetInt(kSection, kSignFlagKey, 0));
  settings.sendtype = ToFlag(profile.GetInt(kSection, kSendTypeKey, 0));
  return settings;
}

void SaveSettings(const std::string& signature, int16_t signflag,
                  int16_t sendtype, const std::string& path) {
  // Each value is written at once and a failure is not reported: the next
  // load sees whatever the file still holds.
  WriteProfileString(path, kSection, kSignatureKey, signature);
  WriteProfileString(path, kSection, kSignFlagKey, std::to_string(signflag));
  WriteProfileString(path, kSection, kSendTypeKey, std::to_string(sendtype));
}

}  // namespace tavrin
