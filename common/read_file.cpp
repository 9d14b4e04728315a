#include "common/read_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/unique_fd.h"

namespace tavrin {
namespace {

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

// Reads from fd to its end, or to one byte past the limit, into buffer,
// which arrives sized for the whole file. Returns the errno of a failed
// first read, else 0.
int ReadToEnd(int fd, std::size_t limit, std::string& buffer) {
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
    if (got < 0 && first) return errno;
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
  content.error = ReadToEnd(fd, content.limit, content.text);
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

FileContent Read(const std::string& path, std::size_t limit,
                 FileSource source) {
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
  if (content.status == ReadStatus::kOk) ReadOpened(fd.get(), info, content);
  return content;
}

}  // namespace

FileContent ReadWholeFile(const std::string& path, std::size_t limit,
                          FileSource source) {
  try {
    return Read(path, limit, source);
  } catch (const std::bad_alloc&) {
    FileContent content;
    content.limit = limit;
    content.error = ENOMEM;
    return content;
  }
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
  return std::strerror(content.error);
}

}  // namespace tavrin
