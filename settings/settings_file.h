// The stored defaults of the program: sendmail.ini, section "Setup", keys
// "signature", "signflag" and "sendtype".
#ifndef TAVRIN_SETTINGS_SETTINGS_FILE_H_
#define TAVRIN_SETTINGS_SETTINGS_FILE_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "common/ini_file.h"

namespace tavrin {

struct StoredSettings {
  // Empty when none ("nosig" or absent). The bytes as stored: a path saved
  // in another character set (Shift_JIS) still names its file.
  std::string signature;
  int16_t signflag = 0;
  int16_t sendtype = 0;
};

// $XDG_CONFIG_HOME/tavrin/sendmail.ini, default ~/.config/tavrin/sendmail.ini.
std::string SettingsFilePath();

// Reads the three settings; a missing or unreadable file gives the defaults.
StoredSettings LoadSettings(const std::string& path = SettingsFilePath());

// Writes the three settings in one update that no other save can interleave
// with (ProfileUpdate). A key whose stored value already loads as the value
// given (the same signature bytes; a flag on or off alike) keeps its bytes
// as they are; any other is written: the signature as given, a flag in
// decimal. Every other line of the file stays as it was. Waits up to
// lock_wait for another save to end. Returns what went wrong, if anything;
// the file is then unchanged.
ProfileWriteStatus SaveSettings(
    const std::string& signature, int16_t signflag, int16_t sendtype,
    const std::string& path = SettingsFilePath(),
    std::chrono::milliseconds lock_wait = std::chrono::seconds(10));

// Whether status says only that another save held the lock (so waiting
// longer may succeed).
bool LockWasBusy(const ProfileWriteStatus& status);

// What the user is told when a save failed: that the settings were not
// saved, the file, and why, in Japanese.
std::string SaveFailureText(const std::string& path,
                            const ProfileWriteStatus& status);

}  // namespace tavrin

#endif  // TAVRIN_SETTINGS_SETTINGS_FILE_H_
