// The stored defaults of the program: sendmail.ini, section "Setup", keys
// "signature", "signflag" and "sendtype".
#ifndef TAVRIN_SETTINGS_SETTINGS_FILE_H_
#define TAVRIN_SETTINGS_SETTINGS_FILE_H_

#include <cstdint>
#include <string>

namespace tavrin {

struct StoredSettings {
  std::string signature;  // empty when none ("nosig" or absent)
  int16_t signflag = 0;
  int16_t sendtype = 0;
};

// $XDG_CONFIG_HOME/tavrin/sendmail.ini, default ~/.config/tavrin/sendmail.ini.
std::string SettingsFilePath();

// Reads the three settings; a missing or unreadable file gives the defaults.
StoredSettings LoadSettings(const std::string& path = SettingsFilePath());

// Writes the three settings, each at once; failures are ignored.
void SaveSettings(const std::string& signature, int16_t signflag,
                  int16_t sendtype,
                  const std::string& path = SettingsFilePath());

}  // namespace tavrin

#endif  // TAVRIN_SETTINGS_SETTINGS_FILE_H_
