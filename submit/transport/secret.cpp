#include "submit/transport/secret.h"

#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>

namespace tavrin {

void ProtectSecrets() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

char* Secret::Prepare(std::size_t capacity) {
  Wipe();
  ProtectSecrets();
  const std::size_t page =
      static_cast<std::size_t>(std::max(::sysconf(_SC_PAGESIZE), 4096L));
  // One byte more for the NUL after the value.
  const std::size_t length = (capacity + 1 + page - 1) / page * page;
  void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  // Each is a hardening that the kernel or the limits may refuse; the
  // secret is still wiped and the process still not dumpable without them.
  ::madvise(memory, length, MADV_DONTDUMP);
  ::madvise(memory, length, MADV_WIPEONFORK);
  ::mlock(memory, length);
  data_ = static_cast<char*>(memory);
  mapped_ = length;
  capacity_ = capacity;
  size_ = 0;
  return data_;
}

void Secret::SetSize(std::size_t size) {
  if (data_ == nullptr) return;
  size_ = std::min(size, capacity_);
  data_[size_] = '\0';
}

void Secret::Assign(const char* data, std::size_t size) {
  char* to = Prepare(size);
  if (to == nullptr) return;
  if (size > 0) memcpy(to, data, size);
  SetSize(size);
}

void Secret::Wipe() {
  if (data_ == nullptr) return;
  explicit_bzero(data_, mapped_);
  ::munlock(data_, mapped_);
  ::munmap(data_, mapped_);
  data_ = nullptr;
  size_ = capacity_ = mapped_ = 0;
}

}  // namespace tavrin
