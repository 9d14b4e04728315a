/*
 * Replaces a file by filling a temporary one beside it and renaming that over the target.
 * ReplaceFile drives the whole path: ReplacementFile creates the temporary file, Write fills its
 * descriptor, and Commit syncs, closes, renames and syncs the folder, in that order. The data must
 * be synced before the rename, or a crash could leave the target's name on contents that never
 * reached the disk. Until the rename succeeds the destructor removes the temporary file, so an
 * early return leaves the target as it was.
 */
#include "common/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/unique_fd.h"

namespace tavrin {
namespace {

class KernelFileSystem : public FileSystem {
 public:
  int CreateNew(const std::string& path, mode_t mode, int* fd) override {
    int opened =
        ::open(path.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (opened < 0) return errno;
    *fd = opened;
    return 0;
  }

  int Write(int fd, std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // No progress and no errno: without this the loop could spin for good.
      if (n == 0) return EIO;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  }

  int Sync(int fd) override { return ::fsync(fd) == 0 ? 0 : errno; }

  int Close(int fd) override {
    // Linux closes the descriptor even when close reports an error, so it
    // is never retried.
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
  }

  int Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int Remove(const std::string& path) override {
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
  }

  int SyncFolder(const std::string& folder) override {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return errno;
    return ::fsync(dir.get()) == 0 ? 0 : errno;
  }

  int SyncFileSystem(int fd) override { return ::syncfs(fd) == 0 ? 0 : errno; }
};

KernelFileSystem& Kernel() {
  static KernelFileSystem kernel;
  return kernel;
}

// Null stands for the kernel's file system.
std::atomic<FileSystem*> current{nullptr};

}  // namespace

FileSystem& Files() {
  FileSystem* files = current.load();
  return files ? *files : Kernel();
}

// The result is never null, and passing it back later restores the earlier state.
FileSystem* SetFileSystemForTest(FileSystem* files) {
  FileSystem* previous = current.exchange(files);
  return previous ? previous : &Kernel();
}

int WriteAll(int fd, std::string_view data) { return Files().Write(fd, data); }

std::string ParentFolder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

ReplacementFile::ReplacementFile(const std::string& path, mode_t mode)
    : path_(path) {
  // Hidden, beside the file, unique to this process and call: a second
  // writer, or a name planted there, makes the creation fail, never a
  // write through someone else's file.
  static std::atomic<unsigned long> counter{0};
  const std::string folder = ParentFolder(path);
  // For a bare name npos + 1 wraps to 0, so the whole path is the name: "a.txt" gives
  // "./.a.txt.tmp.PID.N".
  const std::string name = path.substr(path.find_last_of('/') + 1);
  // Only a name already taken is worth another try, with the next counter value; after 100 of them
  // EEXIST stands as the error.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_ = folder + "/." + name + ".tmp." + std::to_string(::getpid()) + "." +
            std::to_string(++counter);
    error_ = Files().CreateNew(temp_, mode, &fd_);
    if (error_ != EEXIST) break;
  }
  // Nothing was created, so the name is forgotten: the destructor must not remove a file that
  // belongs to someone else.
  if (error_ != 0) {
    fd_ = -1;
    temp_.clear();
    return;
  }
  // The mode asked for, whatever the umask took away.
  if (::fchmod(fd_, mode) != 0) error_ = errno;
}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) Files().Close(fd_);
  if (!committed_ && !temp_.empty()) Files().Remove(temp_);
}

int ReplacementFile::Commit(bool* renamed_failed) {
  if (renamed_failed) *renamed_failed = false;
  if (error_ != 0 || fd_ < 0) return error_ != 0 ? error_ : EBADF;
  int error = Files().Sync(fd_);
  const int closed = Files().Close(fd_);
  // Keeps the destructor from closing a number that may by now belong to another file, and makes a
  // second Commit return EBADF.
  fd_ = -1;
  // The sync's error, being the earlier one, wins over the close's.
  if (error == 0) error = closed;
  if (error != 0) return error;
  error = Files().Rename(temp_, path_);
  if (error != 0) {
    if (renamed_failed) *renamed_failed = true;
    return error;
  }
  committed_ = true;
  Files().SyncFolder(ParentFolder(path_));
  return 0;
}

ReplaceResult ReplaceFile(const std::string& path, std::string_view data,
                          mode_t mode) {
  ReplacementFile file(path, mode);
  if (file.error() != 0) return {file.error(), ReplaceStep::kWrite};
  if (int error = Files().Write(file.fd(), data)) {
    return {error, ReplaceStep::kWrite};
  }
  bool rename_failed = false;
  if (int error = file.Commit(&rename_failed)) {
    return {error, rename_failed ? ReplaceStep::kRename : ReplaceStep::kWrite};
  }
  return {};
}

}  // namespace tavrin
