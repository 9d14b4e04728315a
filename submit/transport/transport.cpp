// What every transport shares: a message given in pieces made whole.
#include "submit/transport/transport.h"

#include <new>
#include <string>

namespace tavrin {

SendResult Transport::SendText(const Envelope& envelope,
                               const MessageText& message) {
  std::string whole;
  try {
    whole = message.ToString();
  } catch (const std::bad_alloc&) {
    return {{mail_control_error::kInsufficientMemory,
             "メモリが足りないため、メッセージを作れませんでした。",
             FailureKind::kTemporary},
            {}};
  }
  return Send(envelope, whole);
}

}  // namespace tavrin
