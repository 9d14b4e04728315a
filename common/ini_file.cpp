#include "common/ini_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <ctime>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "common/file_writer.h"
#include "common/folders.h"
#include "common/read_file.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace tavrin {
namespace {

// ---- The text model -------------------------------------------------------

constexpr std::string_view kBlanks = " \t";

std::string_view TrimBlanks(std::string_view text) {
  std::size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return std::string_view();
  std::size_t end = text.find_last_not_of(kBlanks);
  return text.substr(begin, end - begin + 1);
}

enum class LineKind { kOther, kSection, kKey };

// One line of the file as offsets into its text, so that a write can copy
// every untouched byte as it is.
struct Line {
  std::size_t begin = 0;
  std::size_t content_end = 0;  // before the line end (LF, CR LF or CR)
  std::size_t end = 0;          // after the line end
  LineKind kind = LineKind::kOther;
  std::string_view name;        // the section or key name, trimmed
  std::size_t value_begin = 0;  // keys: the value after "=" and blanks
};

Line ClassifyLine(std::string_view text, std::size_t begin,
                  std::size_t content_end, std::size_t end) {
  Line line;
  line.begin = begin;
  line.content_end = content_end;
  line.end = end;
  std::string_view content = text.substr(begin, content_end - begin);
  std::string_view trimmed = TrimBlanks(content);
  if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') return line;
  if (trimmed[0] == '[') {
    std::string_view name = trimmed.substr(1);
    name = name.substr(0, name.find(']'));
    line.kind = LineKind::kSection;
    line.name = TrimBlanks(name);
    return line;
  }
  std::size_t equals = content.find('=');
  if (equals == std::string_view::npos) return line;
  line.name = TrimBlanks(content.substr(0, equals));
  if (line.name.empty()) return line;
  line.kind = LineKind::kKey;
  std::size_t value = content.find_first_not_of(kBlanks, equals + 1);
  line.value_begin =
      begin + (value == std::string_view::npos ? content.size() : value);
  return line;
}

// Editors on some systems start a UTF-8 file with a byte-order mark. It is
// no part of the first line: the section header after it must be found, and
// a write keeps it where it is.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::size_t TextBegin(std::string_view text) {
  return text.substr(0, kByteOrderMark.size()) == kByteOrderMark
             ? kByteOrderMark.size()
             : 0;
}

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t begin = TextBegin(text);
  while (begin < text.size()) {
    std::size_t lf = text.find('\n', begin);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    std::size_t content_end = lf == std::string_view::npos ? text.size() : lf;
    if (content_end > begin && text[content_end - 1] == '\r') --content_end;
    lines.push_back(ClassifyLine(text, begin, content_end, end));
    begin = end;
  }
  return lines;
}

// Where a key stands in the file: the first section of that name and the
// first key of that name inside it. Keys before any section belong to none.
struct Match {
  std::optional<std::size_t> section;    // index of its header line
  std::optional<std::size_t> key;        // index of the key line
  std::size_t last_line_of_section = 0;  // its last key line, or its header
};

Match FindKey(const std::vector<Line>& lines, std::string_view section,
              std::string_view key) {
  Match match;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (line.kind == LineKind::kSection) {
      if (match.section) break;
      if (EqualsIgnoreAsciiCase(line.name, section)) {
        match.section = i;
        match.last_line_of_section = i;
      }
    } else if (line.kind == LineKind::kKey && match.section) {
      match.last_line_of_section = i;
      if (!match.key && EqualsIgnoreAsciiCase(line.name, key)) match.key = i;
    }
  }
  return match;
}

std::string_view ValueOf(std::string_view text, const Line& line) {
  std::string_view value = TrimBlanks(
      text.substr(line.value_begin, line.content_end - line.value_begin));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

std::optional<std::string> LookUp(std::string_view text,
                                  std::string_view section,
                                  std::string_view key) {
  std::vector<Line> lines = SplitLines(text);
  Match match = FindKey(lines, section, key);
  if (!match.key) return std::nullopt;
  return std::string(ValueOf(text, lines[*match.key]));
}

int ParseInt(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Past int's range the result is clamped, so stop growing there.
    if (value <= static_cast<long long>(INT_MAX) + 1) {
      value = value * 10 + (text[i] - '0');
    }
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// ---- Writing the new text -------------------------------------------------

// The file's own line end: that of its first line, LF for a new file.
std::string_view LineEndOf(std::string_view text) {
  std::size_t lf = text.find('\n');
  if (lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r') {
    return "\r\n";
  }
  return "\n";
}

// A value that the reader would change (blanks at its ends would be trimmed,
// surrounding quotes dropped) is stored in quotes, so it reads back as given.
std::string EncodeValue(std::string_view value) {
  bool quote =
      !value.empty() &&
      (kBlanks.find(value.front()) != std::string_view::npos ||
       kBlanks.find(value.back()) != std::string_view::npos ||
       (value.size() >= 2 && value.front() == '"' && value.back() == '"'));
  std::string encoded;
  if (quote) encoded += '"';
  encoded += value;
  if (quote) encoded += '"';
  return encoded;
}

// Appends what must follow text[0, at) before a new line can start there:
// nothing when a line end is already there, else the line end it lacks.
void EndLineBefore(std::string_view text, std::size_t at, std::string& out) {
  if (at == TextBegin(text) || text[at - 1] == '\n') return;
  out += text[at - 1] == '\r' ? std::string_view("\n") : LineEndOf(text);
}

std::string WithValue(std::string_view text, std::string_view section,
                      std::string_view key, std::string_view value) {
  std::vector<Line> lines = SplitLines(text);
  Match match = FindKey(lines, section, key);
  std::string_view eol = LineEndOf(text);
  std::string encoded = EncodeValue(value);
  std::string out;
  out.reserve(text.size() + section.size() + key.size() + encoded.size() + 8);
  if (match.key) {
    // In place: the key's spelling, the blanks around "=" and the line end
    // stay; only the value changes.
    const Line& line = lines[*match.key];
    out.append(text.substr(0, line.value_begin));
    out.append(encoded);
    out.append(text.substr(line.content_end));
    return out;
  }
  std::string new_line = std::string(key) + "=" + encoded + std::string(eol);
  if (match.section) {
    std::size_t at = lines[match.last_line_of_section].end;
    out.append(text.substr(0, at));
    EndLineBefore(text, at, out);
    out.append(new_line);
    out.append(text.substr(at));
    return out;
  }
  out.append(text);
  EndLineBefore(text, text.size(), out);
  out.append("[").append(section).append("]").append(eol);
  out.append(new_line);
  return out;
}

bool Writable(std::string_view section, std::string_view key,
              std::string_view value) {
  auto has_break = [](std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) !=
           std::string_view::npos;
  };
  if (has_break(section) || has_break(key) || has_break(value)) return false;
  // A name the reader would not find again is refused too.
  if (TrimBlanks(key) != key || key.empty() || key.front() == ';' ||
      key.front() == '#' || key.front() == '[' ||
      key.find('=') != std::string_view::npos) {
    return false;
  }
  return TrimBlanks(section) == section &&
         section.find(']') == std::string_view::npos;
}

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
  switch (content.status) {
    case ReadStatus::kOk:
      break;
    case ReadStatus::kMissing:
    case ReadStatus::kDanglingLink:
      file.status = IniRead::kMissing;
      return file;
    case ReadStatus::kFolder:
      errno = EISDIR;
      file.status = IniRead::kUnreadable;
      return file;
    case ReadStatus::kNotRegular:
      errno = EINVAL;
      file.status = IniRead::kUnreadable;
      return file;
    case ReadStatus::kTooLarge:
      errno = EFBIG;
      file.status = IniRead::kUnreadable;
      return file;
    case ReadStatus::kFailed:
      if (content.error == ENOMEM) throw std::bad_alloc();
      errno = content.error != 0 ? content.error : EIO;
      file.status = IniRead::kUnreadable;
      return file;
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
