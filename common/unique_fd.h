// UniqueFd: owns a file descriptor and closes it when it goes out of scope.
#ifndef TAVRIN_COMMON_UNIQUE_FD_H_
#define TAVRIN_COMMON_UNIQUE_FD_H_

#include <unistd.h>

#include <cerrno>

namespace tavrin {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes the descriptor held (if any) and takes fd instead.
  void Reset(int fd = -1) {
    Close();
    fd_ = fd;
  }

  // Returns 0, or the errno of a failed close; the descriptor is gone
  // either way. A failed close can mean lost data for a file just written,
  // so writers check it.
  int Close() {
    if (fd_ < 0) return 0;
    int error = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    return error;
  }

 private:
  int fd_ = -1;
};

}  // namespace tavrin

#endif  // TAVRIN_COMMON_UNIQUE_FD_H_
