// Builds the outgoing message with GMime.
#include "submit/message_compose.h"

namespace tavrin {

std::string ComposeMessage(const ComposeInput& input, MessageClock& clock) {
  (void)input;
  (void)clock;
  return std::string();
}

}  // namespace tavrin
