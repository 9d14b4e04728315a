#include "common/run_end_files.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

namespace tavrin {
namespace {

// Fixed storage that a signal handler can read without a lock: a slot's
// path is written before the slot is published as live.
struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<bool> live{false};
  char path[4096];
};
constexpr int kSlots = 8;
Slot slots[kSlots];

}  // namespace

RemovedIfRunEnds::RemovedIfRunEnds(const std::string& path) : slot_(-1) {
  if (path.size() >= sizeof slots[0].path) return;
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i].taken.exchange(true)) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].live.store(true, std::memory_order_release);
    slot_ = i;
    return;
  }
}

RemovedIfRunEnds::~RemovedIfRunEnds() {
  if (slot_ < 0) return;
  slots[slot_].live.store(false, std::memory_order_release);
  slots[slot_].taken.store(false);
}

void RemoveRunEndFiles() noexcept {
  for (Slot& slot : slots) {
    if (slot.live.load(std::memory_order_acquire)) ::unlink(slot.path);
  }
}

}  // namespace tavrin
