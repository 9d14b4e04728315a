#include "common/ini_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "common/file_writer.h"
#include "common/folders.h"
#include "common/ini_text.h"
#include "common/read_file.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace tavrin {
namespace {

using ini_text::Line;
using ini_text::LineKind;
using ini_text::LookUp;
using ini_text::ParseInt;
using ini_text::SplitLines;
using ini_text::TrimBlanks;
using ini_text::WithValue;
using ini_text::Writable;

// ---- Files ----------------------------------------------------------------

enum class IniRead { kOk, kMissing, kUnreadable };

struct FileText {
  IniRead status = IniRead::kMissing;
  std::string text;
  mode_t mode = 0600;  // permission bits; a new file gets 0600
};

// The file through the one bounded reader: a regular file only (a FIFO in
// its place must not hang the program), never a part of it. Where it
// cannot be read, errno says why to a caller that reports it. May throw
// std::bad_alloc.
FileText ReadFileText(const std::string& path) {
  FileText file;
  FileContent content =
      ReadWholeFile(path, kSettingsFileLimit, FileSource::kRegularFile);
  // A file that cannot be read says why in errno.
  auto unreadable = [&file](int error) {
    errno = error;
    file.status = IniRead::kUnreadable;
    return file;
  };
  switch (content.status) {
    case ReadStatus::kOk:
      break;
    case ReadStatus::kMissing:
    case ReadStatus::kDanglingLink:
      file.status = IniRead::kMissing;
      return file;
    case ReadStatus::kFolder:
      return unreadable(EISDIR);
    case ReadStatus::kNotRegular:
      return unreadable(EINVAL);
    case ReadStatus::kTooLarge:
      return unreadable(EFBIG);
    case ReadStatus::kFailed:
      if (content.error == ENOMEM) throw std::bad_alloc();
      return unreadable(content.error != 0 ? content.error : EIO);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) file.mode = st.st_mode & 07777;
  file.text = std::move(content.text);
  file.status = IniRead::kOk;
  return file;
}

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a write replaces: path itself, or the file its symbolic links
// lead to, so that a settings file linked into a dotfile folder stays a link
// (renaming over the link would cut it). The target need not exist yet.
std::optional<std::string> WriteTarget(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      return current;
    }
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
      return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(n));
    if (target[0] != '/') target = FolderOf(current) + "/" + target;
    current = std::move(target);
  }
  return std::nullopt;  // a loop of links
}

ProfileWriteStatus Failed(ProfileWriteStatus::Failure failure,
                          int error_number) {
  ProfileWriteStatus status;
  status.failure = failure;
  status.error_number = error_number;
  return status;
}

// Replaces the file at path with text through common/'s durable
// replacement: the file is either the old one or the new one, whole.
ProfileWriteStatus ReplaceProfileFile(const std::string& path,
                                      std::string_view text, mode_t mode) {
  using Failure = ProfileWriteStatus::Failure;
  const ReplaceResult result = ReplaceFile(path, text, mode);
  if (result.ok()) return ProfileWriteStatus();
  return Failed(
      result.step == ReplaceStep::kRename ? Failure::kReplace : Failure::kWrite,
      result.error);
}

// 0 when this process may write the file at path, else why not: EACCES
// when its permissions forbid it, EROFS on a read-only file system. The
// owner's choice counts even for root, who could write anyway: a file that no
// one may write (0444) is not replaced behind its owner's back.
int WriteDenied(const std::string& path, const struct stat& st) {
  if (::geteuid() == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    return EACCES;
  }
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return 0;
  return errno;
}

// Takes an exclusive lock on fd, trying again until wait has passed: an
// update holds it for the few milliseconds of a write, so a lock still held
// after seconds belongs to a process that has stopped, and waiting on must
// not hang the window.
int LockWithin(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (std::chrono::steady_clock::now() >= deadline) return EWOULDBLOCK;
    struct timespec pause = {0, 5 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

ProfileUpdate::ProfileUpdate(const std::string& path,
                             std::chrono::milliseconds lock_wait) {
  using Failure = ProfileWriteStatus::Failure;
  try {
    std::optional<std::string> target = WriteTarget(path);
    if (!target) {
      status_ = Failed(Failure::kFolder, ELOOP);
      return;
    }
    target_ = std::move(*target);
    const std::string folder = FolderOf(target_);
    if (int error = MakeFolders(folder); error != 0) {
      status_ = Failed(Failure::kFolder, error);
      return;
    }
    const std::string lock_path = folder + "/." + NameOf(target_) + ".lock";
    lock_fd_ =
        ::open(lock_path.c_str(),
               O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
    // A lock file that exists can be locked read-only too, so a read-only
    // folder reports what stops the write itself, not the lock.
    if (lock_fd_ < 0 && (errno == EROFS || errno == EACCES)) {
      const int first_error = errno;
      lock_fd_ = ::open(lock_path.c_str(),
                        O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
      if (lock_fd_ < 0) errno = first_error;
    }
    if (lock_fd_ < 0) {
      status_ = Failed(Failure::kLock, errno);
      return;
    }
    if (int error = LockWithin(lock_fd_, lock_wait); error != 0) {
      status_ = Failed(Failure::kLock, error);
      return;
    }
    FileText old = ReadFileText(target_);
    // A file that exists but cannot be read must not be replaced by one that
    // holds only our keys: that would lose everything else in it.
    if (old.status == IniRead::kUnreadable) {
      status_ = Failed(Failure::kRead, errno != 0 ? errno : EIO);
      return;
    }
    exists_ = old.status == IniRead::kOk;
    mode_ = old.mode;
    read_text_ = old.text;
    file_ = ProfileFile::FromText(std::move(old.text));
  } catch (const std::bad_alloc&) {
    status_ = Failed(Failure::kRead, ENOMEM);
  }
}

ProfileUpdate::~ProfileUpdate() {
  if (lock_fd_ >= 0) ::close(lock_fd_);  // closing releases the flock
}

ProfileWriteStatus ProfileUpdate::Set(std::string_view section,
                                      std::string_view key,
                                      std::string_view value) {
  if (!status_.ok()) return status_;
  if (!Writable(section, key, value)) {
    return Failed(ProfileWriteStatus::Failure::kBadValue, EINVAL);
  }
  try {
    file_ = ProfileFile::FromText(WithValue(file_.text(), section, key, value));
  } catch (const std::bad_alloc&) {
    return Failed(ProfileWriteStatus::Failure::kWrite, ENOMEM);
  }
  return ProfileWriteStatus();
}

ProfileWriteStatus ProfileUpdate::Commit() {
  using Failure = ProfileWriteStatus::Failure;
  ProfileWriteStatus result = status_;
  if (result.ok() && (!exists_ || file_.text() != read_text_)) {
    // Checked under the lock, so no other update can change the file between
    // the check and the rename. Renaming over a file needs no permission on
    // the file itself, so without this a read-only one would be replaced.
    struct stat st;
    int denied = 0;
    if (exists_ && ::stat(target_.c_str(), &st) == 0) {
      denied = WriteDenied(target_, st);
    }
    result = denied != 0 ? Failed(Failure::kReadOnly, denied)
                         : ReplaceProfileFile(target_, file_.text(), mode_);
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  status_ = result;
  return result;
}

std::string ReadProfileString(const std::string& path, std::string_view section,
                              std::string_view key,
                              std::string_view default_value) {
  return ProfileFile::Load(path).GetString(section, key, default_value);
}

int ReadProfileInt(const std::string& path, std::string_view section,
                   std::string_view key, int default_value) {
  return ProfileFile::Load(path).GetInt(section, key, default_value);
}

bool WriteProfileString(const std::string& path, std::string_view section,
                        std::string_view key, std::string_view value) {
  if (!Writable(section, key, value)) return false;
  ProfileUpdate update(path);
  if (!update.Set(section, key, value).ok()) return false;
  return update.Commit().ok();
}

ProfileFile ProfileFile::Load(const std::string& path) {
  ProfileFile profile;
  try {
    FileText file = ReadFileText(path);
    if (file.status == IniRead::kOk) profile.text_ = std::move(file.text);
  } catch (const std::bad_alloc&) {
    profile.text_.clear();
  }
  return profile;
}

ProfileFile ProfileFile::FromText(std::string text) {
  ProfileFile profile;
  profile.text_ = std::move(text);
  return profile;
}

bool ProfileFile::HasKey(std::string_view section, std::string_view key) const {
  try {
    return LookUp(text_, section, key).has_value();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::vector<ProfileFile::Entry> ProfileFile::Entries() const {
  std::vector<Entry> entries;
  const std::vector<Line> lines = SplitLines(text_);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    std::string_view content = TrimBlanks(std::string_view(text_).substr(
        line.begin, line.content_end - line.begin));
    if (content.empty() || content[0] == ';' || content[0] == '#') continue;
    Entry entry;
    entry.line = i + 1;
    entry.kind = line.kind == LineKind::kSection ? Entry::Kind::kSection
                 : line.kind == LineKind::kKey   ? Entry::Kind::kKey
                                                 : Entry::Kind::kOther;
    entry.name = std::string(line.name);
    entry.text = std::string(content);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string ProfileFile::GetString(std::string_view section,
                                   std::string_view key,
                                   std::string_view default_value) const {
  try {
    std::optional<std::string> value = LookUp(text_, section, key);
    return value ? std::move(*value) : std::string(default_value);
  } catch (const std::bad_alloc&) {
    return std::string(default_value);
  }
}

int ProfileFile::GetInt(std::string_view section, std::string_view key,
                        int default_value) const {
  try {
    std::optional<std::string> value = LookUp(text_, section, key);
    return value ? ParseInt(*value) : default_value;
  } catch (const std::bad_alloc&) {
    return default_value;
  }
}

}  // namespace tavrin
