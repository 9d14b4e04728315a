// A file system for tests that passes every call to the kernel's, keeps the
// calls in order, and can fail any one of them: what a test needs to see
// that a write is made durable before it is reported, and that a failure
// at any step leaves the old state whole.
#ifndef TAVRIN_TESTS_SUPPORT_RECORDING_FILES_H_
#define TAVRIN_TESTS_SUPPORT_RECORDING_FILES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/file_writer.h"

namespace tavrin::testing {

class RecordingFileSystem : public FileSystem {
 public:
  enum class Kind {
    kCreate,
    kWrite,
    kSync,
    kClose,
    kRename,
    kRemove,
    kSyncFolder,
    kSyncAll  // SyncFileSystem: every file's data at once
  };
  struct Call {
    Kind kind;
    std::string path;  // the file (for kWrite, kSync, kClose: the one the
                       // descriptor was created for; "" when it was not)
    std::string to;    // kRename only
  };

  // Takes the place of the file system in use until destroyed.
  RecordingFileSystem();
  ~RecordingFileSystem() override;

  // The n-th call of kind from now (0 for the next) fails with error,
  // without reaching the kernel.
  void Fail(Kind kind, int n, int error);

  const std::vector<Call>& calls() const { return calls_; }
  int Count(Kind kind) const;

  // Whether path was put in place so that it survives a crash: it became
  // path by a rename of a file whose data was synced (by a Sync of its own
  // or a SyncFileSystem) after its last write, and path's folder was synced
  // after that rename.
  ::testing::AssertionResult Durable(const std::string& path) const;
  // Whether first was Durable already when second was renamed into place:
  // whoever finds second after a crash finds first too.
  ::testing::AssertionResult DurableBefore(const std::string& first,
                                           const std::string& second) const;
  // Whether first was renamed into place before second was.
  bool PlacedBefore(const std::string& first, const std::string& second) const;

  int CreateNew(const std::string& path, mode_t mode, int* fd) override;
  int Write(int fd, std::string_view data) override;
  int Sync(int fd) override;
  int Close(int fd) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Remove(const std::string& path) override;
  int SyncFolder(const std::string& folder) override;
  int SyncFileSystem(int fd) override;

 private:
  // Records the call; the error to fail it with, or 0 to pass it on.
  int Record(Kind kind, std::string path, std::string to = "");
  std::string PathOf(int fd) const;
  std::ptrdiff_t LastRenameTo(const std::string& path,
                              std::size_t end = SIZE_MAX) const;
  // Durable, by the calls before end only.
  ::testing::AssertionResult DurableBy(const std::string& path,
                                       std::size_t end) const;

  FileSystem* real_;
  std::vector<Call> calls_;
  std::map<int, std::string> open_;               // descriptor -> path
  std::map<Kind, std::pair<int, int>> failures_;  // kind -> (left, error)
};

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SUPPORT_RECORDING_FILES_H_
