// Profile (INI) routines with the semantics the program relies on: section and
// key names match case-insensitively, a missing file, section or key gives the
// default, and a write replaces one value in place (creating the section or
// file when needed) and leaves every other line byte for byte as it was.
#ifndef TAVRIN_COMMON_INI_FILE_H_
#define TAVRIN_COMMON_INI_FILE_H_

#include <string>
#include <string_view>

namespace tavrin {

// The value of key in section of the file at path, or default_value when the
// file cannot be read or has no such key. Spaces around the value are
// dropped; a value in double quotes loses the quotes and keeps its spaces.
std::string ReadProfileString(const std::string& path, std::string_view section,
                              std::string_view key,
                              std::string_view default_value);

// The value read as a decimal integer (an optional sign, then digits; what
// follows them is ignored), or default_value when the key is absent. A value
// with no digits reads as 0; values beyond int's range are clamped.
int ReadProfileInt(const std::string& path, std::string_view section,
                   std::string_view key, int default_value);

// Sets key in section to value. Atomic: a temporary file in the same folder
// is written, flushed and renamed over the old one, so a failure leaves the
// old file whole. Creates the folder and the file when needed. Returns false
// on failure (including a value holding CR, LF or NUL, which no line can
// carry).
bool WriteProfileString(const std::string& path, std::string_view section,
                        std::string_view key, std::string_view value);

// A profile file read once, for callers that look up many keys.
class ProfileFile {
 public:
  // A file that cannot be read gives an empty profile.
  static ProfileFile Load(const std::string& path);
  // The same rules as ReadProfileString and ReadProfileInt.
  std::string GetString(std::string_view section, std::string_view key,
                        std::string_view default_value) const;
  int GetInt(std::string_view section, std::string_view key,
             int default_value) const;

 private:
  std::string text_;
};

}  // namespace tavrin

#endif  // TAVRIN_COMMON_INI_FILE_H_
