// The failure record of the mail controls: an error number, a Japanese
// description and what kind of failure it was. Operations record into it
// instead of throwing; callers clear it and test it at fixed points.
#ifndef TAVRIN_COMMON_MAIL_FAILURE_H_
#define TAVRIN_COMMON_MAIL_FAILURE_H_

#include <string>

namespace tavrin {

// Error numbers of the mail system itself. Transports use their own numbers
// instead where they have one: an SMTP reply code (550), a sendmail exit
// status (75).
inline constexpr long kMapUserAbort = 32001;
inline constexpr long kMapFailure = 32002;
inline constexpr long kMapLoginFail = 32003;
inline constexpr long kMapDiskFull = 32004;
inline constexpr long kMapInsufficientMemory = 32005;
inline constexpr long kMapAccessDenied = 32006;
inline constexpr long kMapUnknownRecipient = 32014;
inline constexpr long kMapBadRecipType = 32015;
inline constexpr long kMapInvalidSession = 32019;
inline constexpr long kMapAmbiguousRecipient = 32021;
inline constexpr long kMapNetworkFailure = 32023;
inline constexpr long kMapInvalidRecips = 32025;
inline constexpr long kMapNotSupported = 32026;
inline constexpr long kMapSessionExists = 32050;
inline constexpr long kMapInvalidRecipient = 32054;
inline constexpr long kMapInvalidComposeBufferAction = 32055;
inline constexpr long kMapNoRecipients = 32057;

// What a failure means for the user's mail, and so for the exit status.
enum class FailureKind {
  kNone,       // no failure
  kGeneral,    // anything not listed below (sign-on, sign-off, set-up)
  kTemporary,  // may succeed later: a 4xx reply, a lost connection, a
               // timeout, sendmail's 75, a full disk
  kPermanent,  // refused for good: a 5xx reply, a program's hard error
  kRecipient,  // a recipient's name did not resolve or was refused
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
