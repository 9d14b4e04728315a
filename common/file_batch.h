// Many files made durable together: each written to a temporary name at
// once, then one sync of the file system for the data of all of them, the
// renames into place in the order of their stages, and each folder synced
// once a stage. A crash before the end leaves each file whole at its place
// or not there at all; after a Commit without failure every file is on the
// disk. The calls go through FileSystem (common/file_writer.h).
#ifndef TAVRIN_COMMON_FILE_BATCH_H_
#define TAVRIN_COMMON_FILE_BATCH_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace tavrin {

// How a Commit went: error is 0, or the errno of the sync of the data (then
// no file was put in place); failed lists the groups of which some file
// could not be renamed (then no file of a later stage of that group was),
// rename_error the errno of the first of those renames.
struct BatchResult {
  int error = 0;
  std::vector<int> failed;
  int rename_error = 0;
  bool ok() const { return error == 0 && failed.empty(); }
};

class FileBatch {
 public:
  // Writes data to an open file; returns 0 or the errno.
  using Writer = std::function<int(int fd)>;

  FileBatch() = default;
  FileBatch(const FileBatch&) = delete;
  FileBatch& operator=(const FileBatch&) = delete;
  // Removes the temporary files of what was not committed.
  ~FileBatch();

  // Opens folder, a folder of the file system that every file added will
  // be written to: a write-back error there from now on fails the Commit.
  // Returns 0 or the errno.
  int Open(const std::string& folder);

  // Creates temp (which must not exist; mode), writes it with write and
  // closes it, to be renamed over target at the next Commit, in stage
  // order (lower first), group naming the files that belong together.
  // Returns 0, or the errno of the step that failed (then temp is gone).
  int Add(const std::string& temp, const std::string& target, mode_t mode,
          int stage, int group, const Writer& write);

  // Drops the files of group not yet committed.
  void Drop(int group);

  // Makes every file added since the last Commit durable and puts it in
  // place (see BatchResult). A failed sync of a folder after its renames is
  // not reported: the files are in place, and a reported failure would have
  // the caller write them twice.
  [[nodiscard]] BatchResult Commit();

  std::size_t pending() const { return files_.size(); }

 private:
  struct File {
    std::string temp;
    std::string target;
    int stage;
    int group;
  };

  UniqueFd folder_;
  std::vector<File> files_;
};

}  // namespace tavrin

#endif  // TAVRIN_COMMON_FILE_BATCH_H_
