// The clock and unique tokens that stamp Date and Message-ID.
#ifndef TAVRIN_SUBMIT_COMPOSE_MESSAGE_CLOCK_H_
#define TAVRIN_SUBMIT_COMPOSE_MESSAGE_CLOCK_H_

#include <ctime>
#include <string>

namespace tavrin {

// The clock and the source of unique tokens for Date and Message-ID; tests
// install a fixed one.
class MessageClock {
 public:
  virtual ~MessageClock() = default;
  virtual std::time_t Now() = 0;
  // A token unique to this message (for the left side of Message-ID).
  virtual std::string UniqueToken() = 0;
};

// The real clock: the system time, and tokens from the time, the process id,
// a counter and random bytes.
MessageClock& SystemMessageClock();

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_COMPOSE_MESSAGE_CLOCK_H_
