// Profile (INI) routines with the semantics the program relies on: section and
// key names match case-insensitively, a missing file, section or key gives the
// default, and a write replaces one value in place (creating the section or
// file when needed) and leaves every other line byte for byte as it was. A
// leading UTF-8 byte-order mark is skipped on reading and kept on writing.
#ifndef TAVRIN_COMMON_INI_FILE_H_
#define TAVRIN_COMMON_INI_FILE_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// Why a write to a profile file failed, for telling the user: the step that
// failed and the system's error number of it.
struct ProfileWriteStatus {
  enum class Failure {
    kNone,
    kBadValue,  // a name or value no line can carry (CR, LF, NUL...)
    kFolder,    // the folder could not be made or found
    kLock,      // the lock beside the file could not be made or taken
    kRead,      // the file exists but cannot be read
    kReadOnly,  // the file's own permissions forbid writing it
    kWrite,     // the new text could not be written (temporary file, sync)
    kReplace,   // the new file could not be renamed over the old one
  };
  Failure failure = Failure::kNone;
  int error_number = 0;  // errno of the failed call, 0 when none applies
  bool ok() const { return failure == Failure::kNone; }
};

// Sets key in section to value. Atomic: a temporary file in the same folder
// is written, flushed and renamed over the old one, so a failure leaves the
// old file whole. Creates the folder and the file when needed. Returns false
// on failure (including a value holding CR, LF or NUL, which no line can
// carry). Holds the update lock of ProfileUpdate while it works.
bool WriteProfileString(const std::string& path, std::string_view section,
                        std::string_view key, std::string_view value);

// A profile file read once, for callers that look up many keys.
class ProfileFile {
 public:
  // A file that cannot be read gives an empty profile.
  static ProfileFile Load(const std::string& path);
  // A profile over text that the caller has read itself.
  static ProfileFile FromText(std::string text);

  // A line that is neither blank nor a comment: a section header, a key, or
  // something else (no "=", no "[").
  struct Entry {
    enum class Kind { kSection, kKey, kOther };
    std::size_t line = 0;  // counted from 1
    Kind kind = Kind::kOther;
    std::string name;  // the section or key name as the reader sees it
    std::string text;  // the whole line, blanks at its ends trimmed
  };
  // Every such line, in file order, so a caller can tell what it does not
  // know.
  std::vector<Entry> Entries() const;
  // The same rules as ReadProfileString and ReadProfileInt.
  std::string GetString(std::string_view section, std::string_view key,
                        std::string_view default_value) const;
  int GetInt(std::string_view section, std::string_view key,
             int default_value) const;
  bool HasKey(std::string_view section, std::string_view key) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// One read-change-write of a profile file, kept apart from every other one:
// from the read to the rename it holds an exclusive lock (flock) on a lock
// file beside the file (".NAME.lock", left in place), so two updates never
// mix their values. Readers take no lock: they see the old file or the new
// one, whole. A file whose permissions forbid writing it is never replaced.
class ProfileUpdate {
 public:
  // Creates the folder when needed, takes the lock (waiting up to lock_wait
  // for another update to end) and reads the file. status() says whether
  // that worked; a missing file reads as empty.
  explicit ProfileUpdate(
      const std::string& path,
      std::chrono::milliseconds lock_wait = std::chrono::seconds(10));
  ProfileUpdate(const ProfileUpdate&) = delete;
  ProfileUpdate& operator=(const ProfileUpdate&) = delete;
  ~ProfileUpdate();  // releases the lock

  const ProfileWriteStatus& status() const { return status_; }
  // The file as it is now, changes made by Set included.
  const ProfileFile& file() const { return file_; }

  // Sets key in section to value in the text held; nothing is written yet.
  // Fails (kBadValue) for a name or value the reader would not give back.
  ProfileWriteStatus Set(std::string_view section, std::string_view key,
                         std::string_view value);

  // Writes the text held over the file when it differs from what was read,
  // and releases the lock. Returns the first failure of the update.
  ProfileWriteStatus Commit();

 private:
  std::string target_;  // the file replaced: path, its links followed
  int lock_fd_ = -1;
  unsigned mode_ = 0600;  // the file's permission bits, kept on replace
  bool exists_ = false;
  std::string read_text_;
  ProfileFile file_;
  ProfileWriteStatus status_;
};

}  // namespace tavrin

#endif  // TAVRIN_COMMON_INI_FILE_H_
