// The removals a flush leaves behind as it moves messages into sent/, done
// on threads of their own while it goes on sending: each moved message's
// envelope, and the oldest copies of sent/ beyond keep_sent as the run's
// copies take their place; at the end, the pruning of sent/ to keep_sent.
// Removing a file that holds data costs more than a rename (on ext4
// mounted with discard about 0.1 ms against 0.04 ms), and none of these
// needs to be durable: a leftover envelope of a message in sent/ is removed
// by the next flush (RemoveOrphanEnvelopes), and sent/ is only a history.
// Nothing is removed but what the flush names (an envelope of its own) and
// regular files of sent/new/ and sent/cur/.
#ifndef TAVRIN_SUBMIT_QUEUE_SENT_SWEEPER_H_
#define TAVRIN_SUBMIT_QUEUE_SENT_SWEEPER_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "submit/queue/queue_store.h"

namespace tavrin {

// How many threads remove files: the kernel's work for removals runs
// partly side by side (on an ext4 disk two threads took about two thirds
// of the time of one), and past three a flush gained nothing more.
inline constexpr int kSweeperThreads = 3;
// Up to this many removals at the end are done without threads.
inline constexpr std::size_t kFewRemovals = 16;

class SentSweeper {
 public:
  // keep: the copies sent/ keeps (keep_sent); below 0, all of them.
  SentSweeper(const QueueFolders& folders, int keep)
      : folders_(folders), keep_(keep) {}
  ~SentSweeper();
  SentSweeper(const SentSweeper&) = delete;
  SentSweeper& operator=(const SentSweeper&) = delete;

  // To be called before each move into sent/ (only the first one does
  // anything): lists sent/'s new/ and cur/, so what the run moves there is
  // never among the old copies.
  void BeforeMove();
  // After message id was moved into sent/new/ (as id): its envelope in the
  // outbox's queue/ goes, and so do the oldest copies of the listing that
  // are certain to be beyond keep when the run ends (keep copies newer than
  // each are in sent/ now). Starts the threads where they are not
  // running, and returns at once.
  void Moved(const std::string& id);
  // Returns once every removal asked for so far is done; then the threads
  // end (a later Moved starts them again).
  void Drain();
  // Drain, then removes the oldest copies of sent/'s new/ and cur/ beyond
  // keep (by the time their name starts with, when they were stored, then
  // by name; a fresh listing, with the run's copies), and waits for that.
  // Only the sent Maildir is touched. Costs one listing when nothing is
  // beyond keep.
  void PruneToKeep();

 private:
  struct Copy {
    long long time;    // when it was stored: what its name starts with
    std::string name;  // in its folder
    int folder;        // index into folders_fd_
  };
  struct Job {
    int folder;  // index into folders_fd_
    std::string name;
  };
  void OpenSent();
  std::vector<Copy> ListSent() const;
  void Work();
  // Takes the first job and does it with mu_ (held in lock) let go.
  void RemoveNext(std::unique_lock<std::mutex>& lock);
  void StartThreads();
  // Copies of the listing certain to go, queued for removal; mu_ held.
  void QueueCertain();

  const QueueFolders folders_;
  const int keep_;
  bool listed_ = false;
  // outbox/queue/, sent/new/, sent/cur/ (not open: nothing to remove).
  UniqueFd folders_fd_[3];
  std::vector<Copy> copies_;   // of the listing, oldest first
  std::size_t next_copy_ = 0;  // copies_ before it are queued
  // The copies moved so far that were stored after copies_[next_copy_],
  // the oldest on top: how many copies newer than it are in sent/ besides
  // the listed ones after it.
  struct Key {
    long long time;
    std::string name;
  };
  struct Newer {
    bool operator()(const Key& a, const Key& b) const;
  };
  std::priority_queue<Key, std::vector<Key>, Newer> moved_after_;

  std::mutex mu_;
  std::condition_variable wake_;  // a job, or the end
  std::condition_variable idle_;  // no job waiting or running
  std::deque<Job> jobs_;
  int running_ = 0;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_QUEUE_SENT_SWEEPER_H_
