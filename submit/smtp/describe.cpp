// The Japanese descriptions of SMTP failures. Server text is quoted as the
// reply reader left it: printable ASCII only.
#include "submit/smtp/describe.h"

#include <gnutls/gnutls.h>

#include <string>

#include "common/glossary.h"

namespace tavrin {

namespace {

// What to check when TLS cannot even start: the scheme and the port.
constexpr char kPortHint[] =
    "smtps:// はポート 465 (はじめから TLS)、smtp:// はポート 587 (STARTTLS) "
    "で使います。mailprofile.ini の [SMTP] url= を確かめてください。";

// What to check when the server turns down the user name and password.
constexpr char kAuthHint[] =
    "mailprofile.ini の [SMTP] user= "
    "と、保存したパスワードを確かめてください。";

// What to check for a certificate that does not prove the server: the
// name in url=, the clock, or the authority the certificate comes from.
std::string CertificateHint(unsigned status) {
  // Several bits can be set at once, and the first match decides: a certificate that is both
  // expired and for another host gets the advice about the name.
  if (status & GNUTLS_CERT_UNEXPECTED_OWNER) {
    return "証明書はこのホスト名のものではありません。mailprofile.ini の "
           "[SMTP] url= には、証明書にあるサーバーの名前を書いてください。";
  }
  // Expired and not yet valid share one hint, as a wrong clock on this machine can cause either.
  if (status & (GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED)) {
    return "証明書の有効期間の外です。この機械の時計を確かめ、正しければ"
           "サーバーの管理者に証明書の更新を頼んでください。";
  }
  // Everything else ends here, an unknown issuer among it, and also a status of 0.
  return "サーバーの証明書が自前の認証局のものなら、その認証局の"
         "証明書を mailprofile.ini の [SMTP] ca_file= で指定できます。";
}

// A step's name as it stands in a sentence: a command keeps a space
// before the Japanese that follows it.
std::string StepName(SmtpState state) {
  std::string name = SmtpStateName(state);
  // In UTF-8 a Japanese character starts with a byte of 0x80 or more. The cast matters where char
  // is signed: 0xE3 would be -29, less than 0x80, and would pass for ASCII.
  const bool ascii =
      !name.empty() && static_cast<unsigned char>(name[0]) < 0x80;
  return ascii ? name + " " : name;
}

}  // namespace

// A reply of 550 is permanent and 450 temporary. Whatever lies below 500 comes out as temporary,
// so this is meant for codes already known to be refusals.
FailureKind KindOfCode(int code) {
  return code >= 500 ? FailureKind::kPermanent : FailureKind::kTemporary;
}

// The failure carries the server's own reply code, where Io uses the mail_control_error values.
MailFailure SmtpDescriber::Refused(const SmtpReply& reply) const {
  return {reply.code, Server() + "に拒否されました: " + reply.Quoted(),
          KindOfCode(reply.code)};
}

// The IoError's kind picks the code, the advice and the FailureKind. Trouble that may pass by
// itself, such as a lost connection, is kTemporary; certificate and TLS failures are kGeneral.
MailFailure SmtpDescriber::Io(const IoError& io) const {
  switch (io.kind) {
    case IoError::Kind::kResolve:
      return {mail_control_error::kNetworkFailure,
              Server() + "が見つかりません (" + io.detail +
                  ")。mailprofile.ini の [SMTP] url= "
                  "のホスト名を確かめてください。",
              FailureKind::kTemporary};
    case IoError::Kind::kConnect:
      return {mail_control_error::kNetworkFailure,
              Server() + "に接続できません (" + io.detail +
                  ")。サーバーが動いているか、mailprofile.ini の [SMTP] url= "
                  "のホスト名とポート番号を確かめてください。",
              FailureKind::kTemporary};
    // The seconds come from the describer's timeout_seconds, not from the IoError, so that member
    // has to agree with the timeout the connection was really given.
    case IoError::Kind::kTimeout:
      return {mail_control_error::kNetworkFailure,
              Server() + "が " + std::to_string(timeout_seconds) +
                  " 秒以内に応答しませんでした。",
              FailureKind::kTemporary};
    // The detail is left out here, so a wait ended through the cancel descriptor, also kClosed,
    // reads the same as a connection the server dropped.
    case IoError::Kind::kClosed:
      return {mail_control_error::kNetworkFailure,
              Server() + "との接続が切れました。", FailureKind::kTemporary};
    case IoError::Kind::kCertificate:
      return {mail_control_error::kNetworkFailure,
              Server() + "の証明書を確認できませんでした (" + io.detail +
                  ")。" + CertificateHint(io.certificate_status),
              FailureKind::kGeneral};
    // The advice about ports is added only for a failed handshake. Once a handshake has succeeded
    // the port does speak TLS, and a bad record later says nothing against it.
    case IoError::Kind::kTls:
      return {mail_control_error::kNetworkFailure,
              Server() + "との TLS 接続に失敗しました (" + io.detail + ")。" +
                  (io.in_handshake ? kPortHint : ""),
              FailureKind::kGeneral};
    case IoError::Kind::kTlsVersion:
      return {mail_control_error::kNetworkFailure,
              Server() +
                  "は TLS 1.2 以上に対応していないため、接続を打ち切りました "
                  "(安全でない TLS 1.0 と 1.1 は使いません)。",
              FailureKind::kGeneral};
    // The 1 MiB is fixed text, while the limit enforced is the room in Inbound; a change to one
    // needs the other changed too.
    case IoError::Kind::kFlood:
      return {mail_control_error::kNetworkFailure,
              Server() +
                  "が読み切れない量のデータを送り続けたため、接続を打ち切り"
                  "ました (受け取るのは 1 MiB までです)。",
              FailureKind::kTemporary};
    // Takes kSystem, and also kNone, so an IoError that did not fail would still be described as a
    // failure. Call this only after failed().
    default:
      return {mail_control_error::kFailure,
              Server() + "との通信に失敗しました (" + io.detail + ")。",
              FailureKind::kGeneral};
  }
}

// Transport errors go on to Io and refusals to Refused; the rest are worded here. The switch has
// no default, which lets a compiler warn when a new kind is left out.
MailFailure SmtpDescriber::Error(const SmtpError& e) const {
  switch (e.kind) {
    case SmtpError::Kind::kNone:
      return {};
    case SmtpError::Kind::kIo:
      return Io(e.io);
    case SmtpError::Kind::kReply:
      return Refused(e.reply);
    // Only the number of the reply is shown, next to the step it answered.
    case SmtpError::Kind::kOutOfTurn:
      return {mail_control_error::kNetworkFailure,
              Server() + "の応答が SMTP の手順に合いません (" +
                  StepName(e.state) + "への応答が " +
                  std::to_string(e.reply.code) + ")。接続を打ち切りました。",
              FailureKind::kTemporary};
    case SmtpError::Kind::kUnsolicited:
      // In the kBody state the reply came while the message was still being sent. In other states
      // it followed a reply already received, so the wording names that step instead.
      if (e.state == SmtpState::kBody) {
        return {mail_control_error::kNetworkFailure,
                Server() + "が" + glossary::kSmtpMessage +
                    "を受け取り終える前に応答しました (" +
                    std::to_string(e.reply.code) + ")。接続を打ち切りました。",
                FailureKind::kTemporary};
      }
      return {mail_control_error::kNetworkFailure,
              Server() + "が求めていない応答を送ってきました (" +
                  StepName(e.state) + "への応答のあと)。接続を打ち切りました。",
              FailureKind::kTemporary};
    case SmtpError::Kind::kTooBig:
      // 552 is the SMTP code for a message over the size limit. It is filled in here because the
      // message was held back and there is no refusal to quote; being 5xx, it goes with
      // kPermanent.
      return {552,
              Server() + "は " + std::to_string(e.limit) +
                  " バイトを超えるメッセージを受け付けないため、このメッセージ "
                  "(" +
                  std::to_string(e.size) + " バイト) は送信しませんでした。",
              FailureKind::kPermanent};
    case SmtpError::Kind::kMalformed:
      return {mail_control_error::kNetworkFailure,
              Server() + "との通信に失敗しました (SMTP の応答ではありません)。",
              FailureKind::kTemporary};
    case SmtpError::Kind::kNoStartTls:
      return {mail_control_error::kNetworkFailure,
              Server() +
                  "は STARTTLS に対応していないため、暗号化なしでは"
                  "送信しません。",
              FailureKind::kGeneral};
    // Octets that follow the STARTTLS reply arrived before encryption, so they must not be taken
    // for part of the protected session.
    case SmtpError::Kind::kInjection:
      return {mail_control_error::kNetworkFailure,
              Server() +
                  "が STARTTLS の応答のあとに余分なデータを送ってきたため、"
                  "接続を打ち切りました。",
              FailureKind::kGeneral};
    case SmtpError::Kind::kNoMechanism:
      return {mail_control_error::kLoginFail,
              Server() + "には使える認証方式 (AUTH) がありません。",
              FailureKind::kGeneral};
    case SmtpError::Kind::kAuthRefused:
      // Only a real refusal is quoted: 535 gives kPermanent and 454 kTemporary. A lower code, such
      // as a 334 challenge, is no refusal and falls through to the general login failure.
      if (e.reply.code >= 400) {
        return {e.reply.code,
                Server() + "に" + glossary::kLogOn +
                    "できませんでした: " + e.reply.Quoted() + "。" + kAuthHint,
                KindOfCode(e.reply.code)};
      }
      [[fallthrough]];
    case SmtpError::Kind::kAuthFailed:
      return {
          mail_control_error::kLoginFail,
          Server() + "に" + glossary::kLogOn + "できませんでした。" + kAuthHint,
          FailureKind::kGeneral};
  }
  // Reached only by a kind that no case above names.
  return {mail_control_error::kFailure, Server() + "との通信に失敗しました。",
          FailureKind::kGeneral};
}

}  // namespace tavrin
