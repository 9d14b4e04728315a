/*
 * Keeps no settings: reads hand back the caller's default, writes return false and the path is
 * ignored, so a read after a write still yields the default.
 */
#include "settings/profile.h"

namespace tavrin {

std::string ReadProfileString(const std::string&, std::string_view,
                              std::string_view,
                              std::string_view default_value) {
  // The view is copied into an owning string, so the result stays valid after the caller's buffer
  // is gone.
  return std::string(default_value);
}

int ReadProfileInt(const std::string&, std::string_view, std::string_view,
                   int default_value) {
  return default_value;
}

bool WriteProfileString(const std::string&, std::string_view, std::string_view,
                        std::string_view) {
  return false;
}

ProfileFile ProfileFile::Load(const std::string&) { return ProfileFile(); }

std::string ProfileFile::GetString(std::string_view, std::string_view,
                                   std::string_view default_value) const {
  return std::string(default_value);
}

int ProfileFile::GetInt(std::string_view, std::string_view,
                        int default_value) const {
  return default_value;
}

}  // namespace tavrin
