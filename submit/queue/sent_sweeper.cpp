#include "submit/queue/sent_sweeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace tavrin {
namespace {

enum : int { kQueue = 0, kSentNew = 1, kSentCur = 2 };

int OpenFolder(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

template <typename A, typename B>
bool Older(const A& a, const B& b) {
  return a.time != b.time ? a.time < b.time : a.name < b.name;
}

}  // namespace

SentSweeper::~SentSweeper() { Drain(); }

void SentSweeper::OpenSent() {
  folders_fd_[kSentNew].Reset(OpenFolder(folders_.sent + "/new"));
  folders_fd_[kSentCur].Reset(OpenFolder(folders_.sent + "/cur"));
}

std::vector<SentSweeper::Copy> SentSweeper::ListSent() const {
  std::vector<Copy> copies;
  for (int folder : {kSentNew, kSentCur}) {
    if (!folders_fd_[folder].valid()) continue;
    std::vector<std::string> names;
    static_cast<void>(FilesAt(folders_fd_[folder].get(), &names));
    for (std::string& name : names) {
      const long long time = std::atoll(name.c_str());
      copies.push_back({time, std::move(name), folder});
    }
  }
  return copies;
}

void SentSweeper::BeforeMove() {
  if (listed_) return;
  listed_ = true;
  folders_fd_[kQueue].Reset(OpenFolder(folders_.outbox + "/queue"));
  OpenSent();
  copies_ = ListSent();
  std::sort(copies_.begin(), copies_.end(),
            [](const Copy& a, const Copy& b) { return Older(a, b); });
}

void SentSweeper::PruneToKeep() {
  Drain();
  if (keep_ < 0) return;
  OpenSent();  // sent/ may have been made since the first move
  std::vector<Copy> copies = ListSent();
  const std::size_t keep = static_cast<std::size_t>(keep_);
  if (copies.size() <= keep) return;
  const std::size_t drop = copies.size() - keep;
  std::nth_element(copies.begin(), copies.begin() + static_cast<long>(drop) - 1,
                   copies.end(),
                   [](const Copy& a, const Copy& b) { return Older(a, b); });
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::size_t i = 0; i < drop; ++i) {
      jobs_.push_back({copies[i].folder, std::move(copies[i].name)});
    }
    // A few go faster here than threads start.
    if (drop > kFewRemovals) StartThreads();
  }
  wake_.notify_all();
  Drain();
}

bool SentSweeper::Newer::operator()(const Key& a, const Key& b) const {
  return Older(b, a);
}

void SentSweeper::Moved(const std::string& id) {
  if (!folders_fd_[kQueue].valid()) {
    // No folder to remove it from by name: by its path, here.
    RemoveEnvelopeFile(folders_.outbox, id);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (folders_fd_[kQueue].valid()) jobs_.push_back({kQueue, id});
    // One stored before the oldest copy left of the listing is newer than
    // none of them.
    Key moved{std::atoll(id.c_str()), id};
    if (next_copy_ < copies_.size() && Older(copies_[next_copy_], moved)) {
      moved_after_.push(std::move(moved));
    }
    QueueCertain();
    if (threads_.empty()) StartThreads();
  }
  wake_.notify_all();
}

// A copy of the listing goes when keep copies newer than it are in sent/
// now: the listed ones after it and the moved ones stored after it. Then
// it is beyond keep at the end of the run whatever else the run moves
// there, so the pruning at the end would remove it too.
void SentSweeper::QueueCertain() {
  if (keep_ < 0) return;
  const std::size_t keep = static_cast<std::size_t>(keep_);
  while (next_copy_ < copies_.size()) {
    const Copy& oldest = copies_[next_copy_];
    while (!moved_after_.empty() && !Older(oldest, moved_after_.top())) {
      moved_after_.pop();
    }
    if (copies_.size() - next_copy_ - 1 + moved_after_.size() < keep) break;
    Copy& copy = copies_[next_copy_++];
    jobs_.push_back({copy.folder, std::move(copy.name)});
  }
}

// The threads take no signal: the program's handlers run where it expects
// them, on its own thread.
void SentSweeper::StartThreads() {
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  for (int i = 0; i < kSweeperThreads; ++i) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;  // Drain does what no thread took
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void SentSweeper::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return !jobs_.empty() || ending_; });
    if (jobs_.empty()) return;
    RemoveNext(lock);
  }
}

void SentSweeper::RemoveNext(std::unique_lock<std::mutex>& lock) {
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  ++running_;
  lock.unlock();
  // A file already gone (a mail reader's, say) is no failure, and none is
  // worth stopping for: what stays is removed by a later flush.
  ::unlinkat(folders_fd_[job.folder].get(), job.name.c_str(), 0);
  lock.lock();
  if (--running_ == 0 && jobs_.empty()) idle_.notify_all();
}

void SentSweeper::Drain() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    // This thread lends a hand with what is left.
    while (!jobs_.empty()) RemoveNext(lock);
    idle_.wait(lock, [this] { return running_ == 0; });
    ending_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  ending_ = false;
}

}  // namespace tavrin
