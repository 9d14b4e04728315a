// The operations of the two mail controls that SendMailFile drives: the
// session control (sign on, sign off) and the messages control (compose,
// resolve, send). Every operation records a failure in the FailureRecord the
// control was made with instead of throwing.
#ifndef TAVRIN_COMMON_MAIL_CONTROLS_H_
#define TAVRIN_COMMON_MAIL_CONTROLS_H_

#include <cstdint>
#include <string>

#include "common/line_text.h"

namespace tavrin {

inline constexpr int32_t kRecipTypeTo = 1;     // a primary ("To") recipient
inline constexpr int32_t kComposeBuffer = -1;  // message index of the buffer

class SessionControl {
 public:
  virtual ~SessionControl() = default;
  virtual void SignOn() = 0;   // opens the mail session
  virtual void SignOff() = 0;  // closes it
  // Identifies the open session; 0 when none is open.
  virtual int32_t SessionID() const = 0;
};

class MessagesControl {
 public:
  virtual ~MessagesControl() = default;
  // Ties the control to the session with that id; 0 detaches it.
  virtual void SetSessionID(int32_t id) = 0;
  // kComposeBuffer selects the outgoing message being built.
  virtual void SetMsgIndex(int32_t index) = 0;
  virtual void SetMsgSubject(std::string subject) = 0;
  // The message text, lines separated by CR.
  virtual void SetMsgNoteText(LineText text) = 0;
  virtual int32_t RecipCount() const = 0;
  // Selects that recipient of the compose buffer, creating it when the index
  // equals RecipCount().
  virtual void SetRecipIndex(int32_t index) = 0;
  virtual void SetRecipDisplayName(std::string name) = 0;
  // The selected recipient's name: after a successful resolve the address
  // book's full name, after a failed one the name as written.
  virtual std::string RecipDisplayName() const = 0;
  virtual void SetRecipType(int32_t type) = 0;
  // Resolves the selected recipient's name to an address.
  virtual void ResolveName() = 0;
  // Sends the compose buffer to its resolved recipients.
  virtual void Send() = 0;
  // In per-recipient mode, the name that the send after the coming one
  // will go to, so the mail system can start on that message while it
  // finishes this one. Records no failure and changes nothing that Send
  // sends; a control may ignore it.
  virtual void SetNextRecipDisplayName(const std::string& name) {
    static_cast<void>(name);
  }
  // Deletes the selected recipient, lowering RecipCount() by one.
  virtual void DeleteRecipient() = 0;
  // A mail system may keep several sent messages waiting for their
  // results. Records the failure of one whose result came only after its
  // Send returned, if any is left, and returns whether it did.
  virtual bool TakeLateFailure() { return false; }
  // Returns once every message sent has its result (failures for
  // TakeLateFailure).
  virtual void Settle() {}
};

}  // namespace tavrin

#endif  // TAVRIN_COMMON_MAIL_CONTROLS_H_
