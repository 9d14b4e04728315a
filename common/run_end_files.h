// Files that a run removes when it is ended at once: a mail file changed
// under the program ends the run before the message being written is
// finished, and the half-written outbox file and its envelope must not stay
// behind.
#ifndef TAVRIN_COMMON_RUN_END_FILES_H_
#define TAVRIN_COMMON_RUN_END_FILES_H_

#include <string>

namespace tavrin {

// While it lives, the file at path is removed if the run ends at once
// (RemoveRunEndFiles). At most a few such files at a time, with paths under
// 4 KiB; beyond that the file is simply not removed.
class RemovedIfRunEnds {
 public:
  explicit RemovedIfRunEnds(const std::string& path);
  ~RemovedIfRunEnds();
  RemovedIfRunEnds(const RemovedIfRunEnds&) = delete;
  RemovedIfRunEnds& operator=(const RemovedIfRunEnds&) = delete;

 private:
  int slot_;
};

// Removes the files of every living RemovedIfRunEnds. Only async-signal-
// safe calls, so a signal handler may call it right before _exit.
void RemoveRunEndFiles() noexcept;

}  // namespace tavrin

#endif  // TAVRIN_COMMON_RUN_END_FILES_H_
