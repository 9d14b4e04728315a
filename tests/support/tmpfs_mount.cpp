/*
 * Mounts a tmpfs directly when the process may, and otherwise enters namespaces of its own and
 * tries once more. That move affects the whole process and lasts beyond the mount object, so later
 * mounts succeed at the first try. The fill helpers work on any folder and use up blocks or inodes
 * until the kernel reports ENOSPC.
 */
#include "tests/support/tmpfs_mount.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tavrin::testing {
namespace {

bool WriteProcFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The text goes in with a single write, as the kernel requires for the id map files.
  const bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// Moves this process, once, into a user namespace of its own in which it is
// root and a mount namespace owned by it. Returns an empty string, or why
// the kernel does not allow it.
std::string EnterOwnMountNamespace() {
  // Runs once per process and keeps its outcome, failure included. The kernel refuses
  // CLONE_NEWUSER to a process with several threads, so the first call must come before others are
  // started.
  static const std::string error = []() -> std::string {
    // Both ids are read before unshare, after which they would show as the overflow id until
    // mapped. For uid 1000 the map line is "0 1000 1".
    const std::string uid = std::to_string(geteuid());
    const std::string gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::string("unshare(CLONE_NEWUSER | CLONE_NEWNS): ") +
             std::strerror(errno);
    }
    // setgroups must be denied before gid_map is written, or the kernel rejects the map from an
    // unprivileged process.
    if (!WriteProcFile("/proc/self/uid_map", "0 " + uid + " 1") ||
        !WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/gid_map", "0 " + gid + " 1")) {
      return std::string("mapping root in the user namespace: ") +
             std::strerror(errno);
    }
    // What is mounted here stays here.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making the mounts private: ") + std::strerror(errno);
    }
    return std::string();
  }();
  return error;
}

}  // namespace

TmpfsMount::TmpfsMount(std::string folder, std::string options)
    : folder_(std::move(folder)), options_(std::move(options)) {
  // The result is ignored because the folder may exist already; if it is still missing, the mount
  // fails and reports that.
  mkdir(folder_.c_str(), 0700);
  if (Mount()) return;
  // Only a lack of privilege is worth a second try in a new namespace.
  if (errno != EPERM) {
    error_ = std::strerror(errno);
    return;
  }
  error_ = EnterOwnMountNamespace();
  if (error_.empty() && !Mount()) error_ = std::strerror(errno);
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH takes the mount away even while files in it are open.
  if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
}

bool TmpfsMount::MakeReadOnly() {
  // A remount replaces the flags, so nosuid and nodev are given again.
  return mount("tmpfs", folder_.c_str(), "tmpfs",
               MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
               options_.c_str()) == 0;
}

bool TmpfsMount::MakeWritable() {
  return mount("tmpfs", folder_.c_str(), "tmpfs",
               MS_REMOUNT | MS_NOSUID | MS_NODEV, options_.c_str()) == 0;
}

bool TmpfsMount::Mount() {
  mounted_ = mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                   options_.c_str()) == 0;
  return mounted_;
}

bool FillSpace(const std::string& folder) {
  int fd = open((folder + "/filler").c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'x');
  int error = 0;
  // Stops after 4 GiB at most (1 << 20 blocks of 4096 bytes); a larger file system gives false.
  for (int i = 0; i < 1 << 20 && error == 0; ++i) {
    if (write(fd, block.data(), block.size()) < 0) error = errno;
  }
  // A last partial page may still take single bytes.
  while (error == ENOSPC && write(fd, "x", 1) == 1) {
  }
  close(fd);
  return error == ENOSPC;
}

bool FillInodes(const std::string& folder) {
  for (int i = 0; i < 100000; ++i) {
    // With O_EXCL a leftover file of the same name ends the run with EEXIST, hence false.
    int fd = open((folder + "/inode-" + std::to_string(i)).c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ENOSPC;
    close(fd);
  }
  return false;
}

}  // namespace tavrin::testing
