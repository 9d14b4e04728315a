/*
 * Chooses transports by profile.transport: MakeSendTransport puts a queue around what
 * MakeTransport builds, while MakeFlushTransport hands out a transport without one, since it
 * delivers what the queue holds.
 */
#include "submit/transport_factory.h"

#include <utility>

#include "submit/queue/outbox.h"
#include "submit/queue/queueing_transport.h"

namespace tavrin {

std::unique_ptr<Transport> MakeTransport(const MailProfile& profile) {
  switch (profile.transport) {
    case TransportKind::kSendmail:
      return MakeSendmailTransport(profile.sendmail);
    case TransportKind::kSmtp:
      return MakeSmtpTransport(profile.smtp);
    case TransportKind::kOutbox:
      break;
  }
  // The outbox comes after the switch, which has no default, so a value outside the listed kinds
  // ends here too.
  return MakeOutboxTransport(OutboxFolder(profile));
}

std::unique_ptr<Transport> MakeSendTransport(const MailProfile& profile) {
  if (profile.transport == TransportKind::kOutbox) {
    return MakeQueueingTransport(OutboxFolder(profile), nullptr);
  }
  std::unique_ptr<Transport> inner = MakeTransport(profile);
  if (!profile.queue.enabled) return inner;
  return MakeQueueingTransport(OutboxFolder(profile), std::move(inner));
}

FlushTransport MakeFlushTransport(const MailProfile& profile) {
  if (profile.transport == TransportKind::kOutbox) {
    return {nullptr,
            "mailprofile.ini の [Mail] transport= が outbox のため、送信箱の"
            "メールを送信できません。transport= に smtp か sendmail を書いて"
            "ください。"};
  }
  if (profile.transport == TransportKind::kSmtp) {
    SmtpOptions smtp = profile.smtp;
    // Set on a copy, so flush_connections counts for a flush alone; MakeTransport passes
    // profile.smtp with its own number of connections.
    smtp.connections = profile.flush_connections;
    return {MakeSmtpTransport(smtp), {}};
  }
  return {MakeTransport(profile), {}};
}

}  // namespace tavrin
