#include "common/file_batch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "common/file_writer.h"

namespace tavrin {

FileBatch::~FileBatch() {
  for (const File& file : files_) Files().Remove(file.temp);
}

int FileBatch::Open(const std::string& folder) {
  folder_.Reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder_.valid() ? 0 : errno;
}

int FileBatch::Add(const std::string& temp, const std::string& target,
                   mode_t mode, int stage, int group, const Writer& write) {
  FileSystem& files = Files();
  int fd = -1;
  if (int error = files.CreateNew(temp, mode, &fd)) return error;
  // The mode asked for, whatever the umask took away.
  int error = ::fchmod(fd, mode) == 0 ? 0 : errno;
  if (!error) error = write(fd);
  // A failed close can be the first report of a failed write (NFS, quotas).
  if (int closed = files.Close(fd); !error) error = closed;
  if (error) {
    files.Remove(temp);
    return error;
  }
  files_.push_back({temp, target, stage, group});
  return 0;
}

void FileBatch::Drop(int group) {
  auto dropped = std::stable_partition(
      files_.begin(), files_.end(),
      [group](const File& file) { return file.group != group; });
  for (auto it = dropped; it != files_.end(); ++it) Files().Remove(it->temp);
  files_.erase(dropped, files_.end());
}

BatchResult FileBatch::Commit() {
  BatchResult result;
  if (files_.empty()) return result;
  std::vector<File> files = std::move(files_);
  files_.clear();
  FileSystem& fs = Files();
  // The data of every file first: no rename may put in place a file whose
  // data a crash could still lose.
  result.error = folder_.valid() ? fs.SyncFileSystem(folder_.get()) : EBADF;
  if (result.error) {
    for (const File& file : files) fs.Remove(file.temp);
    return result;
  }
  std::stable_sort(
      files.begin(), files.end(),
      [](const File& a, const File& b) { return a.stage < b.stage; });
  std::set<int> failed;
  for (std::size_t i = 0; i < files.size();) {
    // One stage: its renames, then each of its folders synced once, so
    // that a later stage's files are found only with this one's durable.
    std::set<std::string> folders;
    const int stage = files[i].stage;
    for (; i < files.size() && files[i].stage == stage; ++i) {
      const File& file = files[i];
      int error = failed.count(file.group) ? -1 : 0;
      if (!error) error = fs.Rename(file.temp, file.target);
      if (error) {
        if (error > 0 && !result.rename_error) result.rename_error = error;
        failed.insert(file.group);
        fs.Remove(file.temp);
        continue;
      }
      folders.insert(ParentFolder(file.target));
    }
    for (const std::string& folder : folders) fs.SyncFolder(folder);
  }
  result.failed.assign(failed.begin(), failed.end());
  return result;
}

}  // namespace tavrin
