// The system clock and unique tokens for Date and Message-ID.

#include "submit/compose/message_clock.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace tavrin {

namespace {

class RealMessageClock final : public MessageClock {
 public:
  std::time_t Now() override { return std::time(nullptr); }

  // Time, process id and counter keep tokens of one machine apart; the
  // random part keeps apart machines and processes that reuse a pid.
  std::string UniqueToken() override {
    std::uint64_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) !=
        static_cast<ssize_t>(sizeof random)) {
      random = static_cast<std::uint64_t>(std::clock()) ^
               reinterpret_cast<std::uintptr_t>(&random);
    }
    char text[96];
    std::snprintf(text, sizeof text, "%llx.%lx.%x.%016llx",
                  static_cast<unsigned long long>(std::time(nullptr)),
                  static_cast<unsigned long>(getpid()),
                  counter_.fetch_add(1) + 1u,
                  static_cast<unsigned long long>(random));
    return text;
  }

 private:
  std::atomic<unsigned> counter_{0};
};

}  // namespace

MessageClock& SystemMessageClock() {
  static RealMessageClock clock;
  return clock;
}

}  // namespace tavrin
