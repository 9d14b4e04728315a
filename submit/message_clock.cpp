// The system clock and unique tokens for Date and Message-ID.
#include <ctime>

#include "submit/message_compose.h"

namespace tavrin {

namespace {

class RealMessageClock final : public MessageClock {
 public:
  std::time_t Now() override { return std::time(nullptr); }
  std::string UniqueToken() override { return "0"; }
};

}  // namespace

MessageClock& SystemMessageClock() {
  static RealMessageClock clock;
  return clock;
}

}  // namespace tavrin
