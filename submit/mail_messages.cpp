/*
 * Holds one message in the making (subject, note text and recipients) and sends it through the
 * shared MailSystem's address book and transport. A caller attaches to the current session,
 * selects a recipient by index, names it, resolves it to an address, then sends. Sending does not
 * clear the buffer, so a later send starts from what is still there. Errors are not returned but
 * recorded in the MailSystem's failures; those of queued sends wait in late_failures until the
 * caller takes them.
 */
#include "submit/mail_messages.h"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "common/glossary.h"
#include "common/text.h"
#include "submit/address/address.h"
#include "submit/address/address_book.h"
#include "submit/compose/message_compose.h"
#include "submit/transport/transport.h"

namespace tavrin {
namespace {

// ---- Composing, resolving and sending --------------------------------------

struct Recipient {
  std::string name;  // as written; the book's full name once resolved
  int32_t type = kRecipTypeTo;
  // Empty means unresolved: a send leaves this recipient out and names it in a failure.
  std::optional<MailAddress> address;  // set by a successful resolve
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

  void SetSessionID(int32_t id) override {
    // Zero detaches and is tested first, so it is not compared with session_id. A wrong id records
    // a failure and leaves the earlier attachment in place.
    Guarded(system_->failures, [&] {
      if (id == 0) {
        attached_ = 0;
      } else if (id == system_->session_id) {
        attached_ = id;
      } else {
        Fail(mail_control_error::kInvalidSession,
             "そのセッションはありません。");
      }
    });
  }

  void SetMsgIndex(int32_t index) override {
    // There is no message store behind the controls, only the compose
    // buffer.
    Guarded(system_->failures, [&] {
      if (index != kComposeBuffer) {
        Fail(
            mail_control_error::kNotSupported,
            std::string("選べるのは作成中の") + glossary::kMail + "だけです。");
      }
    });
  }

  void SetMsgSubject(std::string subject) override {
    // The composer works over subject_, so it is dropped before the text under it is replaced; the
    // next send builds a new one.
    composer_.reset();
    subject_ = std::move(subject);
  }

  void SetMsgNoteText(LineText text) override {
    composer_.reset();
    note_ = std::move(text);
  }

  int32_t RecipCount() const override {
    return static_cast<int32_t>(recipients_.size());
  }

  // An index equal to the count appends a blank recipient and selects it: with two recipients, 0
  // and 1 select, 2 adds a third, and 3 or -1 fails with the selection unchanged.
  void SetRecipIndex(int32_t index) override {
    Guarded(system_->failures, [&] {
      if (index >= 0 && index < RecipCount()) {
        recip_index_ = index;
      } else if (index == RecipCount()) {
        recipients_.emplace_back();
        recip_index_ = index;
      } else {
        Fail(mail_control_error::kInvalidRecipient,
             "その番号の宛先はありません。");
      }
    });
  }

  void SetRecipDisplayName(std::string name) override {
    Guarded(system_->failures, [&] {
      if (!CheckSelection()) return;
      Recipient& recipient = recipients_[recip_index_];
      recipient.name = std::move(name);
      // The address belonged to the old name; without this reset a send would still go there.
      recipient.address.reset();
    });
  }

  std::string RecipDisplayName() const override {
    std::string name;
    Guarded(system_->failures, [&] {
      if (CheckSelection()) name = recipients_[recip_index_].name;
    });
    return name;
  }

  void SetRecipType(int32_t type) override {
    Guarded(system_->failures, [&] {
      if (!CheckSelection()) return;
      if (type != kRecipTypeTo) {
        Fail(mail_control_error::kBadRecipType,
             "宛先の種類は「宛先 (To)」だけが使えます。");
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

  // Tells the transport ahead of time which envelope to expect, built from the same sender,
  // address and default sender that SendComposeBuffer uses for a single recipient. The compose
  // buffer is not touched. Without a session, a transport that takes envelopes ahead, or a
  // resolved name, it returns without recording a failure.
  void SetNextRecipDisplayName(const std::string& name) override {
    Guarded(system_->failures, [&] {
      if (attached_ == 0 || attached_ != system_->session_id) return;
      if (!system_->transport || !system_->transport->TakesNextEnvelope()) {
        return;
      }
      ResolveResult result = system_->book.Resolve(name);
      if (result.status != ResolveStatus::kResolved) return;
      system_->transport->ExpectNext({system_->from.addr_spec,
                                      {result.address.addr_spec},
                                      system_->default_sender});
    });
  }

  bool TakeLateFailure() override {
    // One failure moves per call, oldest first, so emptying the queue takes repeated calls until
    // false.
    if (system_->late_failures.empty()) return false;
    system_->failures.Record(std::move(system_->late_failures.front()));
    system_->late_failures.pop_front();
    return true;
  }

  void Settle() override {
    Guarded(system_->failures, [&] {
      // Called once every message is handed over, before the sign-off.
      if (system_->transport) system_->transport->SettleAndEnd();
    });
  }

  void DeleteRecipient() override {
    Guarded(system_->failures, [&] {
      if (!CheckSelection()) return;
      // With three recipients and index 2, the erase leaves two and the index drops to 1; index 0
      // stays 0 and now selects the next one. Once the list is empty the index is 0 with a count
      // of 0, which CheckSelection rejects.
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
    Fail(mail_control_error::kInvalidRecipient, "宛先が選ばれていません。");
    return false;
  }

  // Compares on each use because SetSessionID checked the id only once: if session_id has changed
  // since, the attachment no longer counts. The zero test keeps a detached object from matching a
  // session_id of zero.
  bool CheckSession() const {
    if (attached_ != 0 && attached_ == system_->session_id) return true;
    Fail(mail_control_error::kInvalidSession,
         "メールシステムにログオンしていません。");
    return false;
  }

  void Resolve(Recipient& recipient) {
    ResolveResult result = system_->book.Resolve(recipient.name);
    const std::string shown = "「" + Shown(recipient.name) + "」";
    switch (result.status) {
      case ResolveStatus::kResolved: {
        // The transport is asked before the address is stored, so a refused recipient gets none
        // from this call.
        MailFailure refused =
            system_->transport->CheckRecipient(result.address.addr_spec);
        if (refused.failed()) {
          system_->failures.Record(std::move(refused));
          return;
        }
        // The display name is read before the address is moved from below; an empty one leaves the
        // name as written.
        if (!result.address.display_name.empty()) {
          recipient.name = result.address.display_name;
        }
        recipient.address = std::move(result.address);
        return;
      }
      case ResolveStatus::kUnknown:
        Fail(mail_control_error::kUnknownRecipient,
             shown + "が見つかりません。", FailureKind::kRecipient);
        return;
      case ResolveStatus::kAmbiguous:
        Fail(mail_control_error::kAmbiguousRecipient,
             shown + "に該当する宛先が複数あります。", FailureKind::kRecipient);
        return;
      case ResolveStatus::kInvalid:
        Fail(mail_control_error::kInvalidRecipient,
             shown + "は宛先として使えない文字を含みます。",
             FailureKind::kRecipient);
        return;
    }
  }

  // Sends to the recipients that have an address and carries the names of the others along. With A
  // resolved and B not, the message goes to A and, if that succeeds, Settled records B as unknown,
  // so a recorded failure does not mean that nothing was sent.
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
    envelope.default_sender = system_->default_sender;
    for (const MailAddress& to : input.to) {
      envelope.recipients.push_back(to.addr_spec);
    }
    std::unique_ptr<MessageText> message = Compose(input.to);
    if (!message) {
      Fail(mail_control_error::kInsufficientMemory,
           std::string("メモリが足りないため、") + glossary::kMail +
               "を作れませんでした。",
           FailureKind::kTemporary);
      return;
    }
    // Both tests must hold to queue; otherwise the message is sent directly and its result
    // recorded before Send returns.
    if (system_->transport->TakesNextEnvelope() &&
        message->Size() <= Transport::kQueuedMessageLimit) {
      // Its result may come later: it is reported then, after a later Send.
      MailSystem* system = system_.get();
      // The callback copies the envelope and the unresolved names, since these locals may be gone
      // when it runs. It holds the MailSystem by plain pointer, so that object must be alive
      // whenever the callback runs.
      system_->transport->SendQueuedText(
          envelope, *message,
          [system, envelope, unresolved](SendResult result) {
            // A record of its own keeps this result out of system->failures, where it would mix
            // with whatever call is then running.
            FailureRecord late;
            Settled(envelope, unresolved, std::move(result), late);
            if (late.failed()) system->late_failures.push_back(late.failure());
          });
      return;
    }
    Settled(envelope, unresolved,
            system_->transport->SendText(envelope, *message),
            system_->failures);
  }

  // What a send's result says, recorded in failures.
  static void Settled(const Envelope& envelope,
                      const std::vector<std::string>& unresolved,
                      SendResult result, FailureRecord& failures) {
    // A transport failure takes precedence and the unresolved names then go unreported, so one
    // result records at most one failure.
    if (result.failure.failed()) {
      NameTheRecipient(envelope, &result.failure);
      failures.Record(std::move(result.failure));
    } else if (!unresolved.empty()) {
      failures.Record(
          mail_control_error::kUnknownRecipient,
          "宛先" + QuotedList(unresolved) +
              "のアドレスが不明なため、ほかの宛先にだけ送信しました。",
          FailureKind::kRecipient);
    }
  }

  // A message to one recipient (each send of /e) that failed names that
  // recipient, so that a run with several sends says who lacks the mail.
  // A refused sender is no recipient's problem, and is not told as one.
  static void NameTheRecipient(const Envelope& envelope, MailFailure* failure) {
    if (envelope.recipients.size() != 1) return;
    if (failure->kind == FailureKind::kSender) return;
    const std::string& address = envelope.recipients.front();
    if (failure->description.find(address) != std::string::npos) return;
    failure->description =
        "宛先 " + Shown(address) + ": " + failure->description;
  }

  // The message to `to`, or nullptr when memory ran out. What the messages
  // share is composed once, for every send until the subject, the note
  // text, the sender or the charset changes.
  std::unique_ptr<MessageText> Compose(const std::vector<MailAddress>& to) {
    try {
      if (!composer_ || !composer_->MadeFor(system_->from, system_->charset)) {
        // The old composer is released before its replacement is allocated, so the two do not need
        // memory at once. If construction throws, composer_ stays null and the next send tries
        // again.
        composer_.reset();
        composer_ = std::make_unique<MessageComposer>(system_->from, subject_,
                                                      note_, system_->charset);
      }
      return composer_->Compose(to, system_->clock);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  void FailNoRecipient(const std::vector<std::string>& unresolved) const {
    // An empty list here means the buffer has no recipients; otherwise it has some, but none with
    // an address.
    if (unresolved.empty()) {
      Fail(mail_control_error::kNoRecipients,
           "宛先がないため、送信しませんでした。", FailureKind::kRecipient);
    } else {
      Fail(mail_control_error::kUnknownRecipient,
           "宛先" + QuotedList(unresolved) +
               "のアドレスが不明なため、送信しませんでした。",
           FailureKind::kRecipient);
    }
  }

  std::shared_ptr<MailSystem> system_;
  int32_t attached_ = 0;
  std::string subject_;
  LineText note_;
  std::vector<Recipient> recipients_;
  // Starts at 0 over an empty list, so nothing is selected until SetRecipIndex(0) adds the first
  // recipient.
  int32_t recip_index_ = 0;
  std::unique_ptr<MessageComposer> composer_;  // over subject_ and note_
};

}  // namespace

std::unique_ptr<MessagesControl> CreateMessagesControl(
    std::shared_ptr<MailSystem> system) {
  return std::make_unique<MAPIMessages>(std::move(system));
}

}  // namespace tavrin
