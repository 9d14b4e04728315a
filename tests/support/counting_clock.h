// A message clock for tests: always the same time, and tokens t1, t2, ...
#ifndef TAVRIN_TESTS_SUPPORT_COUNTING_CLOCK_H_
#define TAVRIN_TESTS_SUPPORT_COUNTING_CLOCK_H_

#include <ctime>
#include <string>

#include "submit/compose/message_clock.h"

namespace tavrin::testing {

class CountingTokenClock : public MessageClock {
 public:
  std::time_t Now() override { return 1700000000; }  // 2023-11-14 22:13:20Z
  std::string UniqueToken() override { return "t" + std::to_string(++n_); }

 private:
  int n_ = 0;
};

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SUPPORT_COUNTING_CLOCK_H_
