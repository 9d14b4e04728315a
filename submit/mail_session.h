// The mail session: MAPISession opens the mail system that mailprofile.ini
// describes and shares it with the messages control (mail_messages.h).
#ifndef TAVRIN_SUBMIT_MAIL_SESSION_H_
#define TAVRIN_SUBMIT_MAIL_SESSION_H_

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "common/mail_controls.h"
#include "common/mail_failure.h"
#include "submit/address/address.h"
#include "submit/address/address_book.h"
#include "submit/compose/message_clock.h"
#include "submit/compose/message_compose.h"
#include "submit/mail_profile.h"
#include "submit/transport/transport.h"

namespace tavrin {

struct MailControls {
  std::unique_ptr<SessionControl> session;
  std::unique_ptr<MessagesControl> messages;
};

// Makes a session and messages control pair that records into failures
// (which must outlive them), reading the mail profile at profile_path at
// sign-on and stamping messages with clock.
MailControls CreateMailControls(FailureRecord& failures,
                                const std::string& profile_path,
                                MessageClock& clock);

// ---- Shared by the session and the messages control ----------------------

// What sign-on sets up and sign-off tears down. The session control and the
// messages control share it, so neither outlives what the other relies on.
struct MailSystem {
  MailSystem(FailureRecord& failure_record, std::string path,
             MessageClock& message_clock)
      : failures(failure_record),
        profile_path(std::move(path)),
        clock(message_clock) {}

  FailureRecord& failures;
  const std::string profile_path;
  MessageClock& clock;

  MailProfile profile;
  MailAddress from;
  bool default_sender = false;  // from is not the profile's (no from=)
  MessageCharset charset = MessageCharset::kUtf8;
  AddressBook book;
  std::unique_ptr<Transport> transport;
  // Failures of messages whose results came after their Send returned.
  std::deque<MailFailure> late_failures;
  int32_t session_id = 0;  // 0 while signed off
  int32_t last_id = 0;

  bool signed_on() const { return session_id != 0; }
};

// The sign-on's steps before the transport, as SignOn runs them: reads the
// profile at system.profile_path and sets system's profile, sender,
// charset and address book. A failure says what to fix, as SignOn records
// it. For tavrin --check, which opens the transport itself.
MailFailure SetUpBeforeTransport(MailSystem& system);

// Names shown in a description lose their control characters, so that a name
// from a mail file cannot move the cursor or forge a line on a terminal.
std::string Shown(std::string_view text);

// Runs one control operation so that it never throws: running out of memory
// (a huge note text) and any other exception become recorded failures.
template <typename Operation>
void Guarded(FailureRecord& failures, Operation&& operation) {
  try {
    operation();
  } catch (const std::bad_alloc&) {
    failures.Record(mail_control_error::kInsufficientMemory,
                    "メモリが足りないため、メールを処理できません。",
                    FailureKind::kGeneral);
  } catch (const std::exception& error) {
    failures.Record(mail_control_error::kFailure,
                    std::string("メールシステムで予期しないエラーが発生しました"
                                ": ") +
                        Shown(error.what()),
                    FailureKind::kGeneral);
  }
}

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_MAIL_SESSION_H_
