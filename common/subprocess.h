// Child processes started without a shell, each in a process group of its
// own, so that a child that runs out of time is ended together with
// everything it started.
#ifndef TAVRIN_COMMON_SUBPROCESS_H_
#define TAVRIN_COMMON_SUBPROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace tavrin {

// Where a child's output is kept: the first capacity bytes go into data,
// which the caller owns (so a secret is never copied or reallocated here);
// the rest is read and dropped so the child never blocks on a full pipe.
struct OutputBuffer {
  char* data = nullptr;
  std::size_t capacity = 0;
  std::size_t used = 0;
  bool overflowed = false;  // more came than capacity
};

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path (no PATH)
  int stdin_fd = -1;              // given as standard input; -1: /dev/null
  OutputBuffer* out = nullptr;    // standard output; nullptr: /dev/null
  OutputBuffer* err = nullptr;    // standard error; nullptr: this process's
  // When this process is ended by SIGTERM, SIGINT, SIGHUP or SIGQUIT while
  // it waits for the child, the child's group is killed first. For children
  // that must not outlive the run (a credential command); a sendmail
  // program that holds a whole message is better left to finish.
  bool end_with_us = false;
};

// A started child. Its group is killed and the child reaped by the time
// this object is gone, if that has not happened before.
class Subprocess {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a group that ran out of time gets to end on SIGTERM before
  // SIGKILL.
  static constexpr std::chrono::milliseconds kKillGrace{2000};

  Subprocess() = default;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  // Starts the child in a new process group, with no signal blocked and
  // SIGPIPE at its default. Returns 0, or the errno value of the failure
  // (ENOENT, EACCES, ENOEXEC, E2BIG, ...); nothing runs then.
  int Start(const ChildSpec& spec);

  // Collects output until the child has exited, or until deadline.
  // The child is judged by its own exit: output that processes it left
  // behind still hold open is not waited for. Returns true when it exited
  // by itself (see status()). At the deadline the child's whole group is
  // ended (SIGTERM, then SIGKILL after kKillGrace) before this returns
  // false.
  bool Wait(Clock::time_point deadline);

  // The wait status once the child has been reaped; -1 when it is unknown
  // (something else reaped it).
  int status() const { return status_; }

  pid_t pid() const { return pid_; }

 private:
  bool Exited(bool reap);
  void PollOnce(Clock::time_point until);
  bool ReadSome(UniqueFd* fd, OutputBuffer* buffer);
  void DrainOutput();
  void EndGroup();
  void Reap();
  void Reaped(int status);
  int SliceMs(Clock::time_point until) const;

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  bool end_with_us_ = false;
  UniqueFd pidfd_;
  UniqueFd out_read_, err_read_;
  OutputBuffer* out_ = nullptr;
  OutputBuffer* err_ = nullptr;
};

}  // namespace tavrin

#endif  // TAVRIN_COMMON_SUBPROCESS_H_
