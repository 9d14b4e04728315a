// The table of the client's state machine: which reply classes each state
// takes as going on, and that a reply may come only where a command waits.
#include <gtest/gtest.h>

#include "submit/smtp/client.h"

namespace tavrin {
namespace {

TEST(SmtpStateTest, EachStateTakesOnlyItsReplyClasses) {
  using S = SmtpState;
  struct {
    SmtpState state;
    int reply_class;
    bool takes;
  } cases[] = {
      {S::kGreeting, 2, true},   {S::kGreeting, 3, false},
      {S::kEhlo, 2, true},       {S::kAuth, 3, true},
      {S::kAuth, 2, true},       {S::kMail, 2, true},
      {S::kMail, 3, false},      {S::kMail, 4, true},
      {S::kRcpt, 3, false},      {S::kRcpt, 5, true},
      {S::kData, 3, true},       {S::kData, 2, false},
      {S::kData, 5, true},       {S::kEndOfData, 2, true},
      {S::kEndOfData, 3, false}, {S::kEndOfData, 4, true},
      {S::kBody, 2, false},      {S::kBody, 5, false},
      {S::kReady, 2, false},     {S::kClosed, 4, false},
      {S::kMail, 1, false},      {S::kMail, 6, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SmtpStateTakes(c.state, c.reply_class), c.takes)
        << SmtpStateName(c.state) << " " << c.reply_class;
  }
}

}  // namespace
}  // namespace tavrin
