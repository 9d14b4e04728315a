/*
 * A function-local static keeps the answer, so concurrent first callers still probe once.
 */
#include "common/cpu.h"

namespace tavrin {

bool HasSsse3() {
#if defined(__x86_64__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return has;
#else
  return false;
#endif
}

}  // namespace tavrin
