// Small tmpfs mounts for fault tests: a file system of a chosen size that
// can be filled or made read-only under the program, for root and for any
// other user (in a user and mount namespace of its own).
#ifndef TAVRIN_TESTS_SUPPORT_TMPFS_MOUNT_H_
#define TAVRIN_TESTS_SUPPORT_TMPFS_MOUNT_H_

#include <string>

namespace tavrin::testing {

// A tmpfs mounted over folder (made when missing) with the mount options
// given ("size=16k,nr_inodes=64,mode=0700"), unmounted when it goes away.
// Mounting needs CAP_SYS_ADMIN: a process without it moves, once, into a
// user namespace of its own in which it is root, with a mount namespace
// owned by it (as `unshare --user --map-root-user --mount` does), so the
// mount is seen by this process and its children only. mounted() is false,
// and error() says why, where the kernel allows neither.
class TmpfsMount {
 public:
  TmpfsMount(std::string folder, std::string options);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& folder() const { return folder_; }

  // Remounts it read-only: even root cannot write to it then.
  bool MakeReadOnly();
  // Makes it writable again.
  bool MakeWritable();

 private:
  bool Mount();

  std::string folder_, options_;
  bool mounted_ = false;
  std::string error_;
};

// Writes into folder/filler until the file system has no block left.
// Returns true once a write failed with ENOSPC.
bool FillSpace(const std::string& folder);

// Creates empty files in folder until the file system has no inode left.
bool FillInodes(const std::string& folder);

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SUPPORT_TMPFS_MOUNT_H_
