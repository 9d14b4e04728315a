#include "settings/settings_file.h"

#include <limits>
#include <string_view>

#include "common/ini_file.h"
#include "common/user_dirs.h"

namespace tavrin {
namespace {

constexpr char kSection[] = "Setup";
constexpr char kSignatureKey[] = "signature";
constexpr char kSignFlagKey[] = "signflag";
constexpr char kSendTypeKey[] = "sendtype";
// The stored marker for "no signature file"; only this exact spelling.
constexpr char kNoSignature[] = "nosig";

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

std::string SettingsFilePath() { return ConfigHome() + "/tavrin/sendmail.ini"; }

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
