#include "settings/settings_file.h"

namespace tavrin {

std::string SettingsFilePath() { return std::string(); }

StoredSettings LoadSettings(const std::string&) { return StoredSettings(); }

void SaveSettings(const std::string&, int16_t, int16_t, const std::string&) {}

}  // namespace tavrin
