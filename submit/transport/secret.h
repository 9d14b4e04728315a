// A password or token held for the sign-on: in memory of its own that is
// locked (never swapped out), left out of core dumps and wiped before it is
// given back.
#ifndef TAVRIN_SUBMIT_TRANSPORT_SECRET_H_
#define TAVRIN_SUBMIT_TRANSPORT_SECRET_H_

#include <cstddef>

namespace tavrin {

// Makes this process not dumpable from here on: no core dump, and no
// debugger attached as the same user, can read a secret it holds. Every
// Secret that takes a value calls it; callers that read a secret into
// memory of their own first (a terminal, a D-Bus reply) call it before.
void ProtectSecrets();

// The memory is mapped for the secret alone (never the allocator's, so no
// stray copy is left behind on growth), locked where the memory-lock limit
// allows it, excluded from core dumps and from a forked child, and wiped
// and unmapped by Wipe and the destructor.
class Secret {
 public:
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(); }

  void Assign(const char* data, std::size_t size);
  // Wipes what was held and gives room for a value of at most capacity
  // bytes, to be written in place and then sized with SetSize. nullptr
  // when no memory could be mapped.
  char* Prepare(std::size_t capacity);
  // The value is the first size bytes written at Prepare (size at most the
  // capacity asked for).
  void SetSize(std::size_t size);
  void Wipe();

  // NUL-terminated; "" when empty.
  const char* c_str() const { return data_ ? data_ : ""; }
  const char* data() const { return c_str(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes the value may take
  std::size_t mapped_ = 0;    // bytes mapped, a whole number of pages
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_TRANSPORT_SECRET_H_
