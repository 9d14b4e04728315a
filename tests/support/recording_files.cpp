/*
 * Each override first logs its call through Record, which may hand back a planned error, and goes
 * on to real_ only when there is none; Close goes on either way. The log, calls_, is all the
 * durability checks look at: they take a file's last rename as the moment it was put in place and
 * compare the indices of the calls around it. open_ ties a descriptor to its path, so that writes
 * and syncs can be matched with the source of that rename.
 */
#include "tests/support/recording_files.h"

#include <algorithm>

namespace tavrin::testing {

RecordingFileSystem::RecordingFileSystem()
    : real_(SetFileSystemForTest(this)) {}

RecordingFileSystem::~RecordingFileSystem() { SetFileSystemForTest(real_); }

// Holds one planned failure per kind: a second Fail for the same kind replaces the first, along
// with its countdown.
void RecordingFileSystem::Fail(Kind kind, int n, int error) {
  failures_[kind] = {n, error};
}

int RecordingFileSystem::Count(Kind kind) const {
  return static_cast<int>(
      std::count_if(calls_.begin(), calls_.end(),
                    [kind](const Call& c) { return c.kind == kind; }));
}

// The call is logged before the failure is looked up, so Count includes calls that were made to
// fail.
int RecordingFileSystem::Record(Kind kind, std::string path, std::string to) {
  calls_.push_back({kind, std::move(path), std::move(to)});
  auto failure = failures_.find(kind);
  if (failure == failures_.end()) return 0;
  auto& [left, error] = failure->second;
  // After Fail(kWrite, 2, ENOSPC) two writes find 2 and 1 here and pass; the third finds 0 and
  // fails.
  if (left-- != 0) return 0;
  // Copied out first, since error refers into the map entry that the erase destroys. With the
  // entry gone, later calls of this kind pass again.
  const int e = error;
  failures_.erase(failure);
  return e;
}

std::string RecordingFileSystem::PathOf(int fd) const {
  auto it = open_.find(fd);
  return it == open_.end() ? std::string() : it->second;
}

int RecordingFileSystem::CreateNew(const std::string& path, mode_t mode,
                                   int* fd) {
  if (int e = Record(Kind::kCreate, path)) return e;
  int error = real_->CreateNew(path, mode, fd);
  // Remembered only on success, when *fd holds a descriptor.
  if (error == 0) open_[*fd] = path;
  return error;
}

int RecordingFileSystem::Write(int fd, std::string_view data) {
  if (int e = Record(Kind::kWrite, PathOf(fd))) return e;
  return real_->Write(fd, data);
}

int RecordingFileSystem::Sync(int fd) {
  if (int e = Record(Kind::kSync, PathOf(fd))) return e;
  return real_->Sync(fd);
}

int RecordingFileSystem::Close(int fd) {
  // Looks the path up before the erase below, which keeps a reused descriptor number from finding
  // the old path.
  const int e = Record(Kind::kClose, PathOf(fd));
  open_.erase(fd);
  // The descriptor goes even when the close "fails", as on Linux.
  const int error = real_->Close(fd);
  // A planned error wins over the real result.
  return e != 0 ? e : error;
}

int RecordingFileSystem::Rename(const std::string& from,
                                const std::string& to) {
  if (int e = Record(Kind::kRename, from, to)) return e;
  return real_->Rename(from, to);
}

int RecordingFileSystem::Remove(const std::string& path) {
  if (int e = Record(Kind::kRemove, path)) return e;
  return real_->Remove(path);
}

int RecordingFileSystem::SyncFolder(const std::string& folder) {
  if (int e = Record(Kind::kSyncFolder, folder)) return e;
  return real_->SyncFolder(folder);
}

int RecordingFileSystem::SyncFileSystem(int fd) {
  // Logged without a path because it covers every file; DurableBy treats it as a sync of whichever
  // file it checks.
  if (int e = Record(Kind::kSyncAll, "")) return e;
  return real_->SyncFileSystem(fd);
}

std::ptrdiff_t RecordingFileSystem::LastRenameTo(const std::string& path,
                                                 std::size_t end) const {
  // end is exclusive and clamped to the log. The test comes before the decrement, so index 0 is
  // still visited and the unsigned i never wraps inside the loop.
  for (std::size_t i = std::min(end, calls_.size()); i-- > 0;) {
    if (calls_[i].kind == Kind::kRename && calls_[i].to == path) {
      return static_cast<std::ptrdiff_t>(i);
    }
  }
  return -1;
}

::testing::AssertionResult RecordingFileSystem::Durable(
    const std::string& path) const {
  return DurableBy(path, calls_.size());
}

::testing::AssertionResult RecordingFileSystem::DurableBefore(
    const std::string& first, const std::string& second) const {
  const std::ptrdiff_t renamed = LastRenameTo(second);
  if (renamed < 0) {
    return ::testing::AssertionFailure() << second << " was never renamed "
                                         << "into place";
  }
  ::testing::AssertionResult durable =
      DurableBy(first, static_cast<std::size_t>(renamed));
  if (!durable) durable << " (before " << second << " was put in place)";
  return durable;
}

::testing::AssertionResult RecordingFileSystem::DurableBy(
    const std::string& path, std::size_t end) const {
  // With create 0, write 1, sync 2, rename 3 and folder sync 4, end 5 succeeds, while end 4 fails
  // because the folder sync falls outside it.
  end = std::min(end, calls_.size());
  const std::ptrdiff_t renamed = LastRenameTo(path, end);
  if (renamed < 0) {
    return ::testing::AssertionFailure() << path << " was never renamed into "
                                         << "place";
  }
  const std::string& from = calls_[renamed].path;
  std::ptrdiff_t last_write = -1, synced = -1;
  for (std::ptrdiff_t i = 0; i < renamed; ++i) {
    const Call& c = calls_[i];
    // Stands before the path filter, which would drop a call logged with an empty path.
    if (c.kind == Kind::kSyncAll) synced = i;
    if (c.path != from) continue;
    // Creation counts as a write, so an empty file needs a sync too.
    if (c.kind == Kind::kWrite || c.kind == Kind::kCreate) last_write = i;
    if (c.kind == Kind::kSync) synced = i;
  }
  if (synced < last_write) {
    return ::testing::AssertionFailure() << path << " was renamed from " << from
                                         << " before its data was synced";
  }
  const std::string folder = ParentFolder(path);
  for (std::size_t i = static_cast<std::size_t>(renamed) + 1; i < end; ++i) {
    if (calls_[i].kind == Kind::kSyncFolder && calls_[i].path == folder) {
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure()
         << "the folder " << folder << " was not synced after " << path
         << " was renamed into it";
}

bool RecordingFileSystem::PlacedBefore(const std::string& first,
                                       const std::string& second) const {
  const std::ptrdiff_t a = LastRenameTo(first), b = LastRenameTo(second);
  // A path never renamed gives -1 and makes the answer false.
  return a >= 0 && b >= 0 && a < b;
}

}  // namespace tavrin::testing
