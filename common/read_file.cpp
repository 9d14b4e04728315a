#include "common/read_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "common/glossary.h"
#include "common/run_end_files.h"
#include "common/unique_fd.h"

namespace tavrin {
namespace {

// The maps that the SIGBUS handler knows, with the text to write for each.
// Entries are filled before the map is published through `end`, and the
// handler only reads, so it needs no lock.
struct MapGuard {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  char text[1024];
  std::size_t length = 0;
};
constexpr int kMapGuards = 4;
MapGuard map_guards[kMapGuards];
std::atomic<bool> map_guard_taken[kMapGuards];

// Writes text to standard error with nothing but write(2), so that a
// signal handler may call it.
void WriteGuardText(const char* text, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = write(STDERR_FILENO, text + done, length - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// A fault inside a guarded map means its file shrank under the program: the
// rest of the message cannot be had, so the run ends here, before the
// message being written is finished. Anything else is not ours: the default
// action is restored, and the faulting access, repeated, takes it (a SIGBUS
// sent by another process is raised again).
void OnBusError(int, siginfo_t* info, void*) {
  const bool fault = info->si_code > 0;  // raised by the kernel for an access
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (int slot = 0; fault && slot < kMapGuards; ++slot) {
    const MapGuard& guard = map_guards[slot];
    const std::uintptr_t end = guard.end.load(std::memory_order_acquire);
    if (address >= guard.begin.load(std::memory_order_relaxed) &&
        address < end) {
      WriteGuardText(guard.text, guard.length);
      RemoveRunEndFiles();
      _exit(EX_NOINPUT);
    }
  }
  signal(SIGBUS, SIG_DFL);
  if (!fault) raise(SIGBUS);
}

// Registers [data, data + size) with its text; -1 when every entry is in
// use (the map then works unguarded: SIGBUS ends the run without a text).
int GuardMap(const void* data, std::size_t size, const std::string& text) {
  static const bool installed = [] {
    struct sigaction action = {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, nullptr) == 0;
  }();
  if (!installed) return -1;
  for (int slot = 0; slot < kMapGuards; ++slot) {
    if (map_guard_taken[slot].exchange(true)) continue;
    MapGuard& guard = map_guards[slot];
    guard.length = std::min(text.size(), sizeof guard.text);
    std::memcpy(guard.text, text.data(), guard.length);
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    guard.begin.store(begin, std::memory_order_relaxed);
    guard.end.store(begin + size, std::memory_order_release);
    return slot;
  }
  return -1;
}

void UnguardMap(int slot) {
  if (slot < 0) return;
  map_guards[slot].end.store(0, std::memory_order_release);
  map_guards[slot].begin.store(0, std::memory_order_relaxed);
  map_guard_taken[slot].store(false);
}

}  // namespace

// A large buffer is touched from end to end right after it is allocated, and
// on common virtual machines the page faults of that first touch cost more
// than reading the file. Asking for transparent huge pages over the buffer,
// before it is touched, removes most of them. Only advice: failure is fine.
void AdviseHugePages(std::string& buffer) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (buffer.capacity() < 2 * kHugePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + buffer.capacity()) & ~(kHugePage - 1);
  if (end > begin) {
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
}

namespace {

// Reads from fd to its end, or to one byte past the limit, into buffer,
// which arrives sized for the whole file. Returns the errno of a failed
// first read (with strict, of any failed read), else 0.
int ReadToEnd(int fd, std::size_t limit, std::string& buffer, bool strict) {
  std::size_t used = 0;
  bool first = true;
  for (;;) {
    if (used == buffer.size()) {
      if (used > limit) break;
      const std::size_t grown = buffer.size() * 2;
      buffer.resize(grown > limit ? limit + 1 : grown);
    }
    ssize_t got = read(fd, buffer.data() + used, buffer.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (first || strict)) return errno;
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
    first = false;
  }
  buffer.resize(used);
  return 0;
}

ReadStatus MissingOrDangling(const std::string& path) {
  struct stat link;
  return lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)
             ? ReadStatus::kDanglingLink
             : ReadStatus::kMissing;
}

// What the open file is, by the one rule: a folder is never read, nothing
// but a regular file where one is needed, nothing over the limit. kOk when
// it may be read.
ReadStatus Classify(const struct stat& info, std::size_t limit,
                    FileSource source) {
  if (S_ISDIR(info.st_mode)) return ReadStatus::kFolder;
  const bool regular = S_ISREG(info.st_mode);
  if (!regular && source == FileSource::kRegularFile) {
    return ReadStatus::kNotRegular;
  }
  if (regular && static_cast<std::uintmax_t>(info.st_size) > limit) {
    return ReadStatus::kTooLarge;
  }
  return ReadStatus::kOk;
}

// Reads the open file into content.text, to its end or one byte past the
// limit.
void ReadOpened(int fd, const struct stat& info, FileContent& content) {
  // One spare byte lets the read that sees the end of a regular file, and
  // the CR that a last line without a line end gets, fit without growing.
  std::size_t initial = 64 * 1024;
  if (S_ISREG(info.st_mode)) {
    initial = static_cast<std::size_t>(info.st_size) + 1;
  }
  content.text.reserve(initial);
  AdviseHugePages(content.text);
  content.text.resize(initial);
  // A regular file read in part would be taken for all of it (and a
  // settings file rewritten from that part): any failed read fails it.
  content.error =
      ReadToEnd(fd, content.limit, content.text, S_ISREG(info.st_mode));
  if (content.error != 0) {
    content.status = ReadStatus::kFailed;
    content.text.clear();
  } else if (content.text.size() > content.limit) {
    content.status = ReadStatus::kTooLarge;
    std::string().swap(content.text);
  } else {
    content.status = ReadStatus::kOk;
  }
}

// Maps the open regular file at path, whose size is info.st_size (not 0),
// into content.map. The pages are read in at once (MAP_POPULATE): the first
// use walks the whole file anyway, and one call costs less than a fault a
// page.
void MapOpened(const std::string& path, int fd, const struct stat& info,
               std::string changed_text, FileContent& content) {
  const auto size = static_cast<std::size_t>(info.st_size);
  void* data =
      mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (data == MAP_FAILED) {
    // A file system that cannot map (some FUSE ones) is read instead.
    ReadOpened(fd, info, content);
    return;
  }
  try {
    content.map = std::make_shared<const FileMap>(path, info, data, size,
                                                  std::move(changed_text));
  } catch (...) {
    munmap(data, size);
    throw;
  }
  content.status = ReadStatus::kOk;
}

FileContent Read(const std::string& path, std::size_t limit, FileSource source,
                 const std::string* changed_text) {
  FileContent content;
  content.limit = limit;
  // A configuration file is opened without blocking, so a FIFO in its place
  // is found out (and refused) at once instead of waiting for a writer.
  const int no_wait = source == FileSource::kRegularFile ? O_NONBLOCK : 0;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | no_wait));
  if (!fd.valid()) {
    content.error = errno;
    content.status = content.error == ENOENT || content.error == ENOTDIR
                         ? MissingOrDangling(path)
                         : ReadStatus::kFailed;
    return content;
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0) {
    content.error = errno;
    return content;
  }
  content.status = Classify(info, limit, source);
  if (content.status == ReadStatus::kFolder) content.error = EISDIR;
  if (content.status != ReadStatus::kOk) return content;
  if (changed_text && S_ISREG(info.st_mode) && info.st_size > 0) {
    MapOpened(path, fd.get(), info, *changed_text, content);
  } else {
    ReadOpened(fd.get(), info, content);
  }
  return content;
}

FileContent ReadOpen(int fd, std::size_t limit) {
  FileContent content;
  content.limit = limit;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    content.error = errno;
    return content;
  }
  content.status = Classify(info, limit, FileSource::kRegularFile);
  if (content.status == ReadStatus::kFolder) content.error = EISDIR;
  if (content.status == ReadStatus::kOk) ReadOpened(fd, info, content);
  return content;
}

FileContent ReadOrMap(const std::string& path, std::size_t limit,
                      FileSource source, const std::string* changed_text) {
  try {
    return Read(path, limit, source, changed_text);
  } catch (const std::bad_alloc&) {
    FileContent content;
    content.limit = limit;
    content.error = ENOMEM;
    return content;
  }
}

}  // namespace

FileContent ReadOpenFile(int fd, std::size_t limit) {
  try {
    return ReadOpen(fd, limit);
  } catch (const std::bad_alloc&) {
    FileContent content;
    content.limit = limit;
    content.error = ENOMEM;
    return content;
  }
}

FileMap::FileMap(std::string path, const struct stat& info, const void* data,
                 std::size_t size, std::string changed_text)
    : path_(std::move(path)),
      data_(data),
      size_(size),
      device_(info.st_dev),
      inode_(info.st_ino),
      mtime_sec_(info.st_mtim.tv_sec),
      mtime_nsec_(info.st_mtim.tv_nsec),
      changed_text_(std::move(changed_text)),
      slot_(GuardMap(data, size, changed_text_)) {}

FileMap::~FileMap() {
  UnguardMap(slot_);
  munmap(const_cast<void*>(data_), size_);
}

void FileMap::EndRunIfChanged() const {
  // A name that is gone or names another file now (an editor saves by
  // putting a new file in place) leaves the mapped file as it was, short
  // of a program that still holds it open writing to it. The same file was
  // written to when its modification time moved, or cut when its size did.
  struct stat now;
  if (stat(path_.c_str(), &now) != 0 || now.st_dev != device_ ||
      now.st_ino != inode_ ||
      (static_cast<std::size_t>(now.st_size) == size_ &&
       now.st_mtim.tv_sec == mtime_sec_ &&
       now.st_mtim.tv_nsec == mtime_nsec_)) {
    return;
  }
  WriteGuardText(changed_text_.data(), changed_text_.size());
  RemoveRunEndFiles();
  _exit(EX_NOINPUT);
}

FileContent ReadWholeFile(const std::string& path, std::size_t limit,
                          FileSource source) {
  return ReadOrMap(path, limit, source, nullptr);
}

FileContent MapWholeFile(const std::string& path, std::size_t limit,
                         FileSource source, std::string changed_text) {
  return ReadOrMap(path, limit, source, &changed_text);
}

std::string SizeText(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  if (bytes >= 1024 && bytes % 1024 == 0) {
    return std::to_string(bytes >> 10) + " KiB";
  }
  return std::to_string(bytes) + " バイト";
}

std::string ReadProblem(const FileContent& content) {
  switch (content.status) {
    case ReadStatus::kOk:
      return std::string();
    case ReadStatus::kDanglingLink:
      return "シンボリックリンクの指す先がありません";
    case ReadStatus::kNotRegular:
      return "普通のファイルではありません (FIFO やデバイスは読みません)";
    case ReadStatus::kTooLarge:
      return "大きすぎます (上限は " + SizeText(content.limit) + " です)";
    case ReadStatus::kMissing:
    case ReadStatus::kFolder:
    case ReadStatus::kFailed:
      break;
  }
  return glossary::SystemErrorText(content.error);
}

}  // namespace tavrin
