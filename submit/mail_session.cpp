#include "submit/mail_session.h"

#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "common/glossary.h"
#include "common/printable.h"
#include "common/text.h"
#include "common/user_dirs.h"
#include "submit/address/address.h"
#include "submit/address/address_book.h"
#include "submit/mail_domain.h"
#include "submit/mail_messages.h"
#include "submit/mail_profile.h"
#include "submit/transport/transport.h"
#include "submit/transport_factory.h"

namespace tavrin {

std::string Shown(std::string_view text) { return Printable(text); }

namespace {

// ---- Sign-on --------------------------------------------------------------

// The sender when the profile names none: the login name at the mail
// domain (/etc/mailname, else the fully qualified host name). Without one,
// a sendmail program or the outbox still gets login@host (a local MTA
// gives the envelope its own domain, as no -f is passed), or @localhost
// when the host name makes no valid address; SMTP gets nothing, since a
// server would take a bare host name for no domain at all.
std::optional<std::string> DefaultFrom(TransportKind transport) {
  const std::string login = LoginName();
  const std::string domain = MailDomain("/etc/mailname", HostName());
  if (!domain.empty()) return login + "@" + domain;
  if (transport == TransportKind::kSmtp) return std::nullopt;
  std::string address = login + "@" + HostName();
  if (IsValidAddrSpec(address)) return address;
  return login + "@localhost";
}

// Letter case is ignored, so "UTF-8" and "utf-8" select the same value. Any other name, an empty
// one included, gives nullopt, which SetUpCharset turns into a sign-on failure instead of quietly
// picking a default.
std::optional<MessageCharset> CharsetNamed(std::string_view name) {
  if (EqualsIgnoreAsciiCase(name, "utf-8")) return MessageCharset::kUtf8;
  if (EqualsIgnoreAsciiCase(name, "iso-2022-jp"))
    return MessageCharset::kIso2022Jp;
  if (EqualsIgnoreAsciiCase(name, "auto")) return MessageCharset::kAuto;
  return std::nullopt;
}

MailFailure SetUpFailure(std::string description) {
  return MailFailure{mail_control_error::kLoginFail, std::move(description),
                     FailureKind::kGeneral};
}

MailFailure SetUpSender(MailSystem& system) {
  const std::string& written = system.profile.from;
  system.default_sender = written.empty();
  std::optional<std::string> text =
      written.empty() ? DefaultFrom(system.profile.transport) : written;
  if (!text) {
    return SetUpFailure(
        "差出人のアドレスをユーザー名とホスト名から作れません (ホスト名 " +
        Shown(HostName()) + " にドメインがなく、/etc/mailname もありません)。" +
        system.profile_path +
        " の [Mail] from= に差出人を「山田 太郎 "
        "<taro@example.jp>」の形で書いてください。");
  }
  std::optional<MailAddress> from = ParseMailbox(*text);
  if (from) {
    system.from = std::move(*from);
    return MailFailure();
  }
  if (written.empty()) {
    return SetUpFailure(
        "差出人のアドレスをユーザー名とホスト名から作れません (" +
        Shown(*text) + ")。" + system.profile_path +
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
  // Entries loaded for an earlier session must go even when the profile no longer names a book, so
  // the reset comes before the early return for an empty path.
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
  failure.description =
      glossary::WithProfile(failure.description, system.profile_path);
  if (failure.number == 0) failure.number = mail_control_error::kLoginFail;
  failure.kind = FailureKind::kGeneral;
  return failure;
}

MailFailure SetUpTransport(MailSystem& system) {
  std::unique_ptr<Transport> transport = MakeSendTransport(system.profile);
  MailFailure failure = transport->Open();
  if (failure.failed())
    return TransportSetUpFailure(system, std::move(failure));
  system.transport = std::move(transport);
  return MailFailure();
}

// Reads the profile and readies everything a send needs, in the order a
// user would fix them: the profile's own values first, then the files and
// programs they name.
MailFailure SetUp(MailSystem& system) {
  MailFailure failure = SetUpBeforeTransport(system);
  if (!failure.failed()) failure = SetUpTransport(system);
  return failure;
}

}  // namespace

MailFailure SetUpBeforeTransport(MailSystem& system) {
  LoadedMailProfile loaded = LoadMailProfile(system.profile_path);
  if (!loaded.ok()) return SetUpFailure(loaded.error().description);
  system.profile = loaded.profile();
  MailFailure failure = SetUpSender(system);
  if (!failure.failed()) failure = SetUpCharset(system);
  if (!failure.failed()) failure = SetUpAddressBook(system);
  return failure;
}

namespace {

class MAPISession : public SessionControl {
 public:
  explicit MAPISession(std::shared_ptr<MailSystem> system)
      : system_(std::move(system)) {}

  void SignOn() override {
    Guarded(system_->failures, [&] {
      if (system_->signed_on()) {
        system_->failures.Record(mail_control_error::kSessionExists,
                                 std::string("すでにメールシステムに") +
                                     glossary::kLogOn + "しています。",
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
      system_->session_id = system_->last_id;
    });
  }

  void SignOff() override {
    Guarded(system_->failures, [&] {
      if (!system_->signed_on()) {
        system_->failures.Record(mail_control_error::kInvalidSession,
                                 std::string("メールシステムに") +
                                     glossary::kLogOn + "していません。",
                                 FailureKind::kGeneral);
        return;
      }
      // The session ends whatever Close says.
      std::unique_ptr<Transport> transport = std::move(system_->transport);
      system_->session_id = 0;
      MailFailure failure = transport ? transport->Close() : MailFailure();
      if (failure.failed()) system_->failures.Record(std::move(failure));
    });
  }

  int32_t SessionID() const override { return system_->session_id; }

 private:
  std::shared_ptr<MailSystem> system_;
};

}  // namespace

MailControls CreateMailControls(FailureRecord& failures,
                                const std::string& profile_path,
                                MessageClock& clock) {
  // Both controls hold a shared_ptr to the same system, so they may be destroyed in either order.
  // The failure record and the clock are held by reference and must outlive both.
  auto system = std::make_shared<MailSystem>(failures, profile_path, clock);
  MailControls controls;
  controls.session = std::make_unique<MAPISession>(system);
  controls.messages = CreateMessagesControl(system);
  return controls;
}

}  // namespace tavrin
