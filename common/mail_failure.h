// The failure record of the mail controls: an error number, a Japanese
// description and what kind of failure it was. Operations record into it
// instead of throwing; callers clear it and test it at fixed points.
#ifndef TAVRIN_COMMON_MAIL_FAILURE_H_
#define TAVRIN_COMMON_MAIL_FAILURE_H_

#include <string>

namespace tavrin {

// The mail controls' own error numbers, the ones the messages and session
// controls record. Transports use their own numbers instead where they have
// one: an SMTP reply code (550), a sendmail exit status (75).
namespace mail_control_error {
inline constexpr long kUserAbort = 32001;
inline constexpr long kFailure = 32002;
inline constexpr long kLoginFail = 32003;
inline constexpr long kDiskFull = 32004;
inline constexpr long kInsufficientMemory = 32005;
inline constexpr long kAccessDenied = 32006;
inline constexpr long kUnknownRecipient = 32014;
inline constexpr long kBadRecipType = 32015;
inline constexpr long kInvalidSession = 32019;
inline constexpr long kAmbiguousRecipient = 32021;
inline constexpr long kNetworkFailure = 32023;
inline constexpr long kInvalidRecips = 32025;
inline constexpr long kNotSupported = 32026;
inline constexpr long kSessionExists = 32050;
inline constexpr long kInvalidRecipient = 32054;
inline constexpr long kInvalidComposeBufferAction = 32055;
inline constexpr long kNoRecipients = 32057;
}  // namespace mail_control_error

// What a failure means for the user's mail, and so for the exit status.
enum class FailureKind {
  kNone,       // no failure
  kGeneral,    // anything not listed below (sign-on, sign-off, set-up)
  kTemporary,  // may succeed later: a 4xx reply, a lost connection, a
               // timeout, sendmail's 75, a full disk
  kPermanent,  // refused for good: a 5xx reply, a program's hard error
  kRecipient,  // a recipient's name did not resolve or was refused
  kSender,     // the sender was refused for good (a 553 "not owned by
               // user", a 504 "need fully-qualified address"): the
               // profile's from= is to be fixed
};

struct MailFailure {
  long number = 0;
  std::string description;  // Japanese, says what to fix where it can
  FailureKind kind = FailureKind::kNone;

  bool failed() const { return kind != FailureKind::kNone; }
};

// The one failure record shared by the session and messages controls, like a
// process's last-error state: each failed operation replaces it, Clear drops
// it.
class FailureRecord {
 public:
  void Record(MailFailure failure) { failure_ = std::move(failure); }
  void Record(long number, std::string description, FailureKind kind) {
    Record(MailFailure{number, std::move(description), kind});
  }
  void Clear() { failure_ = MailFailure(); }
  bool failed() const { return failure_.failed(); }
  const MailFailure& failure() const { return failure_; }

 private:
  MailFailure failure_;
};

}  // namespace tavrin

#endif  // TAVRIN_COMMON_MAIL_FAILURE_H_
