// Writing files that survive a crash: every byte written, the data made
// durable, then put in place by one rename and the folder synced. The calls
// go through one small seam, FileSystem, so that tests can record their
// order, fail any of them, and notice a sync that is missing.
#ifndef TAVRIN_COMMON_FILE_WRITER_H_
#define TAVRIN_COMMON_FILE_WRITER_H_

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tavrin {

// The file-system calls whose order makes a write durable. Each returns 0 or
// the errno of the failure. The real one calls the kernel; a test puts in
// one of its own with SetFileSystemForTest.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates path, which must not exist (O_EXCL), for writing; a symbolic
  // link there is refused, never followed. Sets *fd on success.
  virtual int CreateNew(const std::string& path, mode_t mode, int* fd) = 0;
  // Writes all of data, past short writes and EINTR.
  virtual int Write(int fd, std::string_view data) = 0;
  // fsync: the file's data and size are on the disk when it returns 0.
  virtual int Sync(int fd) = 0;
  // Closes fd; a failed close can be the first report of a failed write
  // (NFS, quotas), so it counts.
  virtual int Close(int fd) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int Remove(const std::string& path) = 0;
  // fsync of the folder: the names created, renamed or removed in it last.
  virtual int SyncFolder(const std::string& folder) = 0;
  // syncfs: the data of every file of the file system that holds the open
  // folder fd is on the disk when it returns 0; a write-back error of any
  // of them since fd was opened is reported (Linux 5.8 and later).
  virtual int SyncFileSystem(int fd) = 0;
};

// The file system in use: the kernel's, unless a test put in another.
FileSystem& Files();

// Puts files in place of the kernel's until it is called again with
// nullptr; returns the one it replaces. For tests.
FileSystem* SetFileSystemForTest(FileSystem* files);

// Files().Write(fd, data).
int WriteAll(int fd, std::string_view data);

// The folder part of path ("." for a bare name).
std::string ParentFolder(const std::string& path);

// A temporary file beside path, for a write that will be renamed over it:
// created new (never an existing file, never through a link), removed again
// unless Commit renamed it into place.
class ReplacementFile {
 public:
  ReplacementFile(const std::string& path, mode_t mode);
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  // 0 when the file could be created with its mode, else the errno.
  int error() const { return error_; }
  int fd() const { return fd_; }
  // Syncs and closes the file, renames it over the path given at creation
  // and syncs the folder. Returns 0, or the errno of the step that failed
  // (*renamed_failed tells whether it was the rename); the old
  // file is then untouched. A failed sync of the folder after the rename is
  // not reported: the new file is in place, and reporting a failure would
  // have the caller write it twice.
  int Commit(bool* renamed_failed = nullptr);

 private:
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  int error_ = 0;
  bool committed_ = false;
};

// Which step of ReplaceFile failed.
enum class ReplaceStep { kNone, kWrite, kRename };

struct ReplaceResult {
  int error = 0;  // 0 or errno
  ReplaceStep step = ReplaceStep::kNone;
  bool ok() const { return error == 0; }
};

// Replaces the file at path (or creates it) with data, given mode, so that
// after a crash it is the old file or the new one, whole; after a return
// without failure the new one is on the disk.
[[nodiscard]] ReplaceResult ReplaceFile(const std::string& path,
                                        std::string_view data, mode_t mode);

}  // namespace tavrin

#endif  // TAVRIN_COMMON_FILE_WRITER_H_
