/*
 * Implements the session and messages controls over one shared MailSystem. Sign-on fills that
 * system from the profile and gives it a non-zero id; the messages control must then be attached
 * to this id before it can resolve names or send. Callers build a message by selecting or
 * appending recipients, naming and resolving them, and setting subject and text. Sending composes
 * one message for the recipients that have an address and hands it to the transport. Errors go to
 * the shared failure record, not to return values, and operations that may fail run inside
 * Guarded.
 */
#include "submit/mapi.h"

#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/user_dirs.h"
#include "submit/address.h"
#include "submit/address_book.h"
#include "submit/mail_profile.h"
#include "submit/transport.h"
#include "submit/transport/queueing_transport.h"

namespace tavrin {
namespace {

// ---- The mail system that both controls share -----------------------------

// What sign-on sets up and sign-off tears down. The session control and the
// messages control share it, so neither outlives what the other relies on.
struct MailSystem {
  MailSystem(FailureRecord& failure_record, std::string path,
             MessageClock& message_clock)
      : failures(failure_record),
        profile_path(std::move(path)),
        clock(message_clock) {}

  // Held by reference, as is the clock, so both objects must outlive the two controls that share
  // this system.
  FailureRecord& failures;
  const std::string profile_path;
  MessageClock& clock;

  MailProfile profile;
  MailAddress from;
  MessageCharset charset = MessageCharset::kUtf8;
  AddressBook book;
  // Filled as the last step of SetUp and moved out by SignOff. A non-zero session_id therefore
  // implies a transport that has been opened, which is why SendComposeBuffer uses it without a
  // null check.
  std::unique_ptr<Transport> transport;
  int32_t session_id = 0;  // 0 while signed off
  // Kept across sign-offs, unlike session_id, so that the next session gets a different number
  // from the one just ended.
  int32_t last_id = 0;

  bool signed_on() const { return session_id != 0; }
};

// Names shown in a description lose their control characters, so that a name
// from a mail file cannot move the cursor or forge a line on a terminal.
std::string Shown(std::string_view text) {
  std::string shown(text);
  for (char& c : shown) {
    // Where char is signed, the bytes of UTF-8 Japanese text are negative and would all pass the
    // "< 0x20" test, turning names into question marks. As unsigned values they are 0x80 or more
    // and stay. A name "a", newline, "b" is shown as "a?b".
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return shown;
}

// Runs one control operation so that it never throws: running out of memory
// (a huge note text) and any other exception become recorded failures.
template <typename Operation>
void Guarded(FailureRecord& failures, Operation&& operation) {
  // std::bad_alloc derives from std::exception, so its handler has to come first or running out of
  // memory would be recorded as a general failure.
  try {
    operation();
  } catch (const std::bad_alloc&) {
    failures.Record(kMapInsufficientMemory,
                    "メモリが足りないため、メールを処理できません。",
                    FailureKind::kGeneral);
  } catch (const std::exception& error) {
    failures.Record(kMapFailure,
                    std::string("メールシステムで予期しないエラーが発生しました"
                                ": ") +
                        Shown(error.what()),
                    FailureKind::kGeneral);
  }
}

// ---- Sign-on --------------------------------------------------------------

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return std::string();
  return name;
}

// The sender when the profile names none: login name at the host name, or
// at "localhost" when the host name does not make a valid address.
std::string DefaultFrom() {
  // With login "user" and host "pc1" the first attempt is "user@pc1"; if that is refused, the
  // result is "user@localhost". The fallback is not tested here, but SetUpSender parses whichever
  // address it gets.
  const std::string login = LoginName();
  std::string address = login + "@" + HostName();
  if (IsValidAddrSpec(address)) return address;
  return login + "@localhost";
}

std::optional<MessageCharset> CharsetNamed(std::string_view name) {
  if (EqualsIgnoreAsciiCase(name, "utf-8")) return MessageCharset::kUtf8;
  if (EqualsIgnoreAsciiCase(name, "iso-2022-jp"))
    return MessageCharset::kIso2022Jp;
  if (EqualsIgnoreAsciiCase(name, "auto")) return MessageCharset::kAuto;
  return std::nullopt;
}

MailFailure SetUpFailure(std::string description) {
  return MailFailure{kMapLoginFail, std::move(description),
                     FailureKind::kGeneral};
}

MailFailure SetUpSender(MailSystem& system) {
  const std::string& written = system.profile.from;
  const std::string text = written.empty() ? DefaultFrom() : written;
  std::optional<MailAddress> from = ParseMailbox(text);
  if (from) {
    system.from = std::move(*from);
    return MailFailure();
  }
  // An empty from= leaves nothing of the user's to quote, so this message shows the address that
  // was built and asks for the setting to be filled in. The other message quotes the rejected
  // setting.
  if (written.empty()) {
    return SetUpFailure(
        "差出人のアドレスをログイン名とホスト名から作れません (" + Shown(text) +
        ")。" + system.profile_path +
        " の [Mail] from= に差出人を「山田 太郎 "
        "<taro@example.jp>」の形で書いてください。");
  }
  return SetUpFailure(system.profile_path +
                      " の [Mail] from=" + Shown(written) +
                      " は正しいメールアドレスではありません。「山田 太郎 "
                      "<taro@example.jp>」の形で書いてください。");
}

MailFailure SetUpCharset(MailSystem& system) {
  std::optional<MessageCharset> charset = CharsetNamed(system.profile.charset);
  if (charset) {
    system.charset = *charset;
    return MailFailure();
  }
  return SetUpFailure(system.profile_path +
                      " の [Mail] charset=" + Shown(system.profile.charset) +
                      " は使えません。utf-8、iso-2022-jp、auto "
                      "のどれかを書いてください。");
}

MailFailure SetUpAddressBook(MailSystem& system) {
  system.book = AddressBook();
  const std::string& path = system.profile.addressbook;
  if (path.empty()) return MailFailure();
  std::string error;
  if (system.book.Load(path, &error)) return MailFailure();
  if (error.empty()) error = "アドレス帳 " + path + " を読めません。";
  return SetUpFailure(error + " " + system.profile_path +
                      " の [Mail] addressbook= を確かめてください。");
}

// A transport's own description says what is wrong; the profile's path is
// added so the user knows which file to edit.
MailFailure TransportSetUpFailure(const MailSystem& system,
                                  MailFailure failure) {
  if (failure.description.empty()) {
    failure.description = "メールの送信方法を準備できません。";
  }
  failure.description += " (メールプロファイル: " + system.profile_path + ")";
  // A number supplied by the transport is kept, and only zero becomes the login failure. The kind
  // is overwritten either way, so whatever kind the transport reported, a failed sign-on is
  // recorded as general.
  if (failure.number == 0) failure.number = kMapLoginFail;
  failure.kind = FailureKind::kGeneral;
  return failure;
}

MailFailure SetUpTransport(MailSystem& system) {
  MailFailure failure;
  std::unique_ptr<Transport> transport =
      MakeSendTransport(system.profile, &failure);
  if (!transport) {
    if (!failure.failed()) {
      failure.description = system.profile_path + " の [Mail] transport=" +
                            Shown(system.profile.transport) + " は使えません。";
      failure.kind = FailureKind::kGeneral;
    }
    return TransportSetUpFailure(system, std::move(failure));
  }
  failure = transport->Open();
  if (failure.failed())
    return TransportSetUpFailure(system, std::move(failure));
  system.transport = std::move(transport);
  return MailFailure();
}

// Reads the profile and readies everything a send needs, in the order a
// user would fix them: the profile's own values first, then the files and
// programs they name.
MailFailure SetUp(MailSystem& system) {
  system.profile = LoadMailProfile(system.profile_path);
  // The steps read system.profile, so the load must come first. Each later step is skipped once
  // one has failed, which keeps the first failure from being overwritten. Results of earlier steps
  // may remain in the system, but the next sign-on replaces them.
  MailFailure failure = SetUpSender(system);
  if (!failure.failed()) failure = SetUpCharset(system);
  if (!failure.failed()) failure = SetUpAddressBook(system);
  if (!failure.failed()) failure = SetUpTransport(system);
  return failure;
}

class MAPISession : public SessionControl {
 public:
  explicit MAPISession(std::shared_ptr<MailSystem> system)
      : system_(std::move(system)) {}

  void SignOn() override {
    Guarded(system_->failures, [&] {
      if (system_->signed_on()) {
        system_->failures.Record(kMapSessionExists,
                                 "すでにメールシステムにログオンしています。",
                                 FailureKind::kGeneral);
        return;
      }
      MailFailure failure = SetUp(*system_);
      if (failure.failed()) {
        system_->transport.reset();
        system_->failures.Record(std::move(failure));
        return;
      }
      // Ids only grow, so a messages control still tied to an earlier
      // session cannot act on this one.
      system_->last_id =
          system_->last_id == INT32_MAX ? 1 : system_->last_id + 1;
      // Assigned last, so signed_on() stays false while SetUp is running and after it fails or
      // throws. Zero is reserved for signed off, hence the restart at 1 after INT32_MAX.
      system_->session_id = system_->last_id;
    });
  }

  void SignOff() override {
    Guarded(system_->failures, [&] {
      if (!system_->signed_on()) {
        system_->failures.Record(kMapInvalidSession,
                                 "メールシステムにログオンしていません。",
                                 FailureKind::kGeneral);
        return;
      }
      // The session ends whatever Close says.
      std::unique_ptr<Transport> transport = std::move(system_->transport);
      // From here on the messages control fails its session check, whether Close succeeds, fails
      // or throws.
      system_->session_id = 0;
      MailFailure failure = transport ? transport->Close() : MailFailure();
      if (failure.failed()) system_->failures.Record(std::move(failure));
    });
  }

  int32_t SessionID() const override { return system_->session_id; }

 private:
  std::shared_ptr<MailSystem> system_;
};

// ---- Composing, resolving and sending --------------------------------------

struct Recipient {
  std::string name;  // as written; the book's full name once resolved
  int32_t type = kRecipTypeTo;
  std::optional<MailAddress> address;  // set by a successful resolve
};

// Lends the note text to the composition without copying it and gives it
// back afterwards, even when composing throws.
class NoteLoan {
 public:
  // The constructor moves the text from owner to borrower and the destructor moves it back, so
  // owner must not be read in between and both strings must outlive the loan. Copying is deleted
  // because a second destructor would move the already emptied borrower over the returned text.
  NoteLoan(std::string& owner, std::string& borrower)
      : owner_(owner), borrower_(borrower) {
    borrower_ = std::move(owner_);
  }
  ~NoteLoan() { owner_ = std::move(borrower_); }
  NoteLoan(const NoteLoan&) = delete;
  NoteLoan& operator=(const NoteLoan&) = delete;

 private:
  std::string& owner_;
  std::string& borrower_;
};

std::string QuotedList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    if (!list.empty()) list += "、";
    list += "「" + Shown(name) + "」";
  }
  return list;
}

class MAPIMessages : public MessagesControl {
 public:
  explicit MAPIMessages(std::shared_ptr<MailSystem> system)
      : system_(std::move(system)) {}

  // Zero detaches the control without needing a session. Any other id must equal the current one,
  // which no id can do while signed off, as the current id is then 0. A refused id leaves the
  // earlier attachment as it was.
  void SetSessionID(int32_t id) override {
    Guarded(system_->failures, [&] {
      if (id == 0) {
        attached_ = 0;
      } else if (id == system_->session_id) {
        attached_ = id;
      } else {
        Fail(kMapInvalidSession, "そのセッションはありません。");
      }
    });
  }

  void SetMsgIndex(int32_t index) override {
    // There is no message store behind the controls, only the compose
    // buffer.
    Guarded(system_->failures, [&] {
      if (index != kComposeBuffer) {
        Fail(kMapNotSupported, "選べるのは作成中のメッセージだけです。");
      }
    });
  }

  void SetMsgSubject(std::string subject) override {
    subject_ = std::move(subject);
  }

  void SetMsgNoteText(std::string text) override { note_ = std::move(text); }

  int32_t RecipCount() const override {
    return static_cast<int32_t>(recipients_.size());
  }

  // An index one past the end appends a blank recipient and selects it. With two recipients, 0 and
  // 1 select, 2 appends, and 3 fails and leaves the selection unchanged.
  void SetRecipIndex(int32_t index) override {
    Guarded(system_->failures, [&] {
      if (index >= 0 && index < RecipCount()) {
        recip_index_ = index;
      } else if (index == RecipCount()) {
        recipients_.emplace_back();
        recip_index_ = index;
      } else {
        Fail(kMapInvalidRecipient, "その番号の宛先はありません。");
      }
    });
  }

  void SetRecipDisplayName(std::string name) override {
    Guarded(system_->failures, [&] {
      if (!CheckSelection()) return;
      Recipient& recipient = recipients_[recip_index_];
      recipient.name = std::move(name);
      // The address belonged to the previous name. Without this reset, a renamed recipient would
      // still be sent to at the old address; now it counts as unresolved until ResolveName
      // succeeds.
      recipient.address.reset();
    });
  }

  std::string RecipDisplayName() const override {
    std::string name;
    Guarded(system_->failures, [&] {
      // Without a valid selection the caller gets an empty string and a recorded failure, so an
      // empty name alone does not tell a blank recipient from an error.
      if (CheckSelection()) name = recipients_[recip_index_].name;
    });
    return name;
  }

  void SetRecipType(int32_t type) override {
    Guarded(system_->failures, [&] {
      if (!CheckSelection()) return;
      if (type != kRecipTypeTo) {
        Fail(kMapBadRecipType, "宛先の種類は「宛先 (To)」だけが使えます。");
        return;
      }
      recipients_[recip_index_].type = type;
    });
  }

  void ResolveName() override {
    Guarded(system_->failures, [&] {
      if (CheckSession() && CheckSelection()) {
        Resolve(recipients_[recip_index_]);
      }
    });
  }

  void Send() override {
    Guarded(system_->failures, [&] {
      if (CheckSession()) SendComposeBuffer();
    });
  }

  // Later recipients move down one place, so the same index then selects the next one. Deleting
  // index 2 of three leaves two and moves the selection to 1; deleting the only one leaves index 0
  // with an empty list, which CheckSelection refuses.
  void DeleteRecipient() override {
    Guarded(system_->failures, [&] {
      if (!CheckSelection()) return;
      recipients_.erase(recipients_.begin() + recip_index_);
      // The selection stays on a recipient while there is one, so deleting
      // without selecting first (as clearing the buffer does) empties it.
      if (recip_index_ >= RecipCount() && recip_index_ > 0) --recip_index_;
    });
  }

 private:
  void Fail(long number, std::string description,
            FailureKind kind = FailureKind::kGeneral) const {
    system_->failures.Record(number, std::move(description), kind);
  }

  bool CheckSelection() const {
    if (recip_index_ >= 0 && recip_index_ < RecipCount()) return true;
    Fail(kMapInvalidRecipient, "宛先が選ばれていません。");
    return false;
  }

  // The test for zero is needed because a detached control and a signed-off system both hold 0 and
  // would otherwise match. A control attached to session 1 also fails here after a new sign-on has
  // made the id 2, until SetSessionID is called again.
  bool CheckSession() const {
    if (attached_ != 0 && attached_ == system_->session_id) return true;
    Fail(kMapInvalidSession, "メールシステムにログオンしていません。");
    return false;
  }

  void Resolve(Recipient& recipient) {
    ResolveResult result = system_->book.Resolve(recipient.name);
    // Built before the switch because a successful resolve replaces the name, while the failure
    // messages must quote what was looked up.
    const std::string shown = "「" + Shown(recipient.name) + "」";
    switch (result.status) {
      case ResolveStatus::kResolved:
        // An entry without a display name leaves the name as written. The display name has to be
        // read before the address is moved into the recipient on the way out.
        if (!result.address.display_name.empty()) {
          recipient.name = result.address.display_name;
        }
        recipient.address = std::move(result.address);
        return;
      case ResolveStatus::kUnknown:
        Fail(kMapUnknownRecipient, shown + "が見つかりません。",
             FailureKind::kRecipient);
        return;
      case ResolveStatus::kAmbiguous:
        Fail(kMapAmbiguousRecipient, shown + "に該当する宛先が複数あります。",
             FailureKind::kRecipient);
        return;
      case ResolveStatus::kInvalid:
        Fail(kMapInvalidRecipient,
             shown + "は宛先として使えない文字を含みます。",
             FailureKind::kRecipient);
        return;
    }
  }

  // Splits the recipients by whether they have an address and sends if at least one does. With one
  // resolved and one not, the mail goes to the first and the second is then reported as unknown.
  // The subject, text and recipients are not cleared, so calling Send again sends them again.
  void SendComposeBuffer() {
    ComposeInput input;
    std::vector<std::string> unresolved;
    for (const Recipient& recipient : recipients_) {
      if (recipient.address) {
        input.to.push_back(*recipient.address);
      } else {
        unresolved.push_back(recipient.name);
      }
    }
    if (input.to.empty()) {
      FailNoRecipient(unresolved);
      return;
    }
    Envelope envelope;
    envelope.from = system_->from.addr_spec;
    for (const MailAddress& to : input.to) {
      envelope.recipients.push_back(to.addr_spec);
    }
    std::string message = Compose(input);
    // Composition gives nothing only when memory ran out; an empty message
    // must never go out as if it were the mail.
    if (message.empty()) {
      Fail(kMapInsufficientMemory,
           "メモリが足りないため、メッセージを作れませんでした。",
           FailureKind::kTemporary);
      return;
    }
    SendResult result = system_->transport->Send(envelope, message);
    // A transport failure is recorded alone: the other message says the mail was sent to the
    // remaining recipients, which would be untrue here.
    if (result.failure.failed()) {
      system_->failures.Record(std::move(result.failure));
    } else if (!unresolved.empty()) {
      Fail(kMapUnknownRecipient,
           "宛先" + QuotedList(unresolved) +
               "のアドレスが不明なため、ほかの宛先にだけ送信しました。",
           FailureKind::kRecipient);
    }
  }

  // Completes an input whose recipients are already filled in. The note is empty while
  // ComposeMessage runs and returns when the loan ends, so the text survives for a later Send. The
  // input belongs to the caller and thus outlives the loan that refers to it.
  std::string Compose(ComposeInput& input) {
    input.from = system_->from;
    input.subject = subject_;
    input.charset = system_->charset;
    NoteLoan loan(note_, input.note_text);
    return ComposeMessage(input, system_->clock);
  }

  void FailNoRecipient(const std::vector<std::string>& unresolved) const {
    if (unresolved.empty()) {
      Fail(kMapNoRecipients, "宛先がないため、送信しませんでした。",
           FailureKind::kRecipient);
    } else {
      Fail(kMapUnknownRecipient,
           "宛先" + QuotedList(unresolved) +
               "のアドレスが不明なため、送信しませんでした。",
           FailureKind::kRecipient);
    }
  }

  std::shared_ptr<MailSystem> system_;
  // Session id this control acts for, or 0 when detached. Sign-off does not reset it; CheckSession
  // notices that it no longer matches.
  int32_t attached_ = 0;
  std::string subject_;
  std::string note_;
  std::vector<Recipient> recipients_;
  // Always a valid position in recipients_, or 0 when the list is empty. Code that changes the
  // list must keep this true and call CheckSelection before indexing.
  int32_t recip_index_ = 0;
};

}  // namespace

MailControls CreateMailControls(FailureRecord& failures,
                                const std::string& profile_path,
                                MessageClock& clock) {
  auto system = std::make_shared<MailSystem>(failures, profile_path, clock);
  MailControls controls;
  controls.session = std::make_unique<MAPISession>(system);
  controls.messages = std::make_unique<MAPIMessages>(system);
  return controls;
}

}  // namespace tavrin
