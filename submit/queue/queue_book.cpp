#include "submit/queue/queue_book.h"

#include <unistd.h>

#include <atomic>

#include "common/file_writer.h"

namespace tavrin {

int QueueBook::Rewrite(const std::string& id, const QueueEnvelope& envelope,
                       bool sent) {
  const std::string queue = folders_.outbox + "/queue";
  if (!open_) {
    if (int error = batch_.Open(queue)) return error;
    open_ = true;
  }
  // Hidden, as every temporary file of queue/: never taken for an
  // envelope, and removed after an hour when a killed run left it.
  static std::atomic<unsigned long> counter{0};
  static const std::string pid = std::to_string(::getpid());
  const std::string temp =
      queue + "/." + id + ".tmp." + pid + "." + std::to_string(++counter);
  const std::string text = FormatQueueEnvelope(envelope);
  int error = batch_.Add(temp, queue + "/" + id, 0600, 0, group_++,
                         [&](int fd) { return WriteAll(fd, text); });
  if (!error && sent) Count();
  return error;
}

void QueueBook::Count() {
  if (results_++ == 0) first_ = std::chrono::steady_clock::now();
}

bool QueueBook::Due() const {
  if (results_ == 0) return false;
  return results_ >= kBookWindow || std::chrono::steady_clock::now() - first_ >=
                                        std::chrono::milliseconds(kBookMillis);
}

int QueueBook::Commit(int* error) {
  *error = 0;
  const int pending = static_cast<int>(batch_.pending());
  BatchResult result = batch_.Commit();
  // The moves to sent and the envelopes they removed.
  SyncQueueFolders(folders_);
  results_ = 0;
  if (result.error) {
    *error = result.error;
    return pending;
  }
  *error = result.rename_error;
  return static_cast<int>(result.failed.size());
}

}  // namespace tavrin
