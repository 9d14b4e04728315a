#include "submit/queue/delivery_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/file_writer.h"
#include "common/folders.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/user_dirs.h"
#include "submit/queue/queue_store.h"

namespace tavrin {
namespace {

// Held lines past this are written at once.
constexpr std::size_t kHeldLimit = std::size_t{256} << 10;

// Holds an exclusive flock on fd (the log's folder) for its lifetime.
class FolderLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        fd_ = -1;
        return;
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Fields come from servers and mail files: a tab or a line break inside
// one would forge a field or a line, so every control character becomes
// "?".
void AppendField(std::string& line, std::string_view field) {
  line += '\t';
  if (field.empty()) {
    line += '-';
    return;
  }
  for (char c : field) {
    unsigned char byte = static_cast<unsigned char>(c);
    line += byte < 0x20 || byte == 0x7f ? '?' : c;
  }
}

const char* ResultWord(DeliveryResult result) {
  switch (result) {
    case DeliveryResult::kSent:
      return "sent";
    case DeliveryResult::kDeferred:
      return "deferred";
    case DeliveryResult::kRefused:
      return "refused";
    case DeliveryResult::kExpired:
      return "expired";
    case DeliveryResult::kStored:
      return "stored";
    case DeliveryResult::kRetried:
      return "retried";
    case DeliveryResult::kDropped:
      return "dropped";
  }
  return "?";
}

}  // namespace

std::string DeliveryLogPath() { return StateHome() + "/tavrin/delivery.log"; }

bool DeliveryLog::Append(std::time_t when, std::string_view message_id,
                         std::string_view recipient, DeliveryResult result,
                         std::string_view reply, std::string_view queue_id) {
  std::tm utc{};
  char stamp[32] = "?";
  if (::gmtime_r(&when, &utc)) {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  }
  std::string line = stamp;
  AppendField(line, message_id);
  AppendField(line, recipient);
  AppendField(line, ResultWord(result));
  AppendField(line, reply);
  AppendField(line, queue_id);
  line += '\n';
  if (!holding_) return Write(line);
  held_ += line;
  return held_.size() < kHeldLimit || WriteHeld();
}

bool DeliveryLog::WriteHeld() {
  if (held_.empty()) return true;
  const bool written = Write(held_);
  held_.clear();
  return written;
}

// Appends lines (whole lines) with one write, under the folder's lock.
bool DeliveryLog::Write(const std::string& lines) {
  if (!OpenFolder()) return false;
  FolderLock lock(folder_.get());
  if (!lock.held() || !OpenCurrent()) return false;
  // Once a run: all the lines of one run stay in one file, so a run that
  // logs more than the limit (a message to a hundred thousand recipients)
  // never rotates its own first lines away.
  if (!rotation_checked_) {
    rotation_checked_ = true;
    RotateIfFull(lines.size());
    if (fd_.get() < 0) return false;
  }
  std::size_t done = 0;
  while (done < lines.size()) {
    const ssize_t n =
        ::write(fd_.get(), lines.data() + done, lines.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The folder of the log, made where missing: its flock orders the appends
// and rotations of every run (a lock needs no file of its own, so a full
// disk cannot stop it).
bool DeliveryLog::OpenFolder() {
  if (folder_.get() >= 0) return true;
  const std::string folder = ParentFolder(path_);
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  folder_.Reset(::open(folder.c_str(), flags));
  if (folder_.get() < 0 && errno == ENOENT) {
    MakeFolders(folder);
    folder_.Reset(::open(folder.c_str(), flags));
  }
  return folder_.get() >= 0;
}

// Opens delivery.log, or opens it again when another run has rotated the
// file this one holds away (it is then no longer the file at the path).
bool DeliveryLog::OpenCurrent() {
  if (fd_.get() >= 0) {
    struct stat held, current;
    if (::fstat(fd_.get(), &held) == 0 &&
        ::stat(path_.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
        held.st_ino == current.st_ino) {
      return true;
    }
  }
  fd_.Reset(
      ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  return fd_.get() >= 0;
}

// Called with the folder locked: when adding bytes would take a log that
// holds lines past the limit, the files move one number up and a new log
// is begun. A rename that fails leaves the log growing, never a line lost.
void DeliveryLog::RotateIfFull(std::size_t adding) {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0 || st.st_size == 0 ||
      st.st_size + static_cast<std::int64_t>(adding) <= limits_.limit) {
    return;
  }
  const int keep = limits_.keep < 1 ? 1 : limits_.keep;
  auto numbered = [this](int n) { return path_ + "." + std::to_string(n); };
  ::unlink(numbered(keep).c_str());
  for (int n = keep - 1; n >= 1; --n) {
    ::rename(numbered(n).c_str(), numbered(n + 1).c_str());
  }
  if (::rename(path_.c_str(), numbered(1).c_str()) != 0) return;
  OpenCurrent();
}

std::string MessageIdOf(std::string_view message) {
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::size_t end = message.find('\n', pos);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the header
    if (StartsWithKeyword(line, "MESSAGE-ID:")) {
      std::size_t open = line.find('<');
      std::size_t close = line.find('>', open);
      if (open != std::string_view::npos && close != std::string_view::npos) {
        return std::string(line.substr(open, close - open + 1));
      }
    }
    pos = end + 1;
  }
  return std::string();
}

std::string MessageIdOfText(const MessageText& message) {
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  std::string head;
  message.WriteTo([&](std::string_view piece) {
    const std::size_t from = head.size() < 3 ? 0 : head.size() - 3;
    head.append(piece.substr(0, kLimit - std::min(kLimit, head.size())));
    const bool ended = head.find("\r\n\r\n", from) != std::string::npos ||
                       head.find("\n\n", from) != std::string::npos;
    return ended || head.size() >= kLimit ? 1 : 0;
  });
  return MessageIdOf(head);
}

}  // namespace tavrin
