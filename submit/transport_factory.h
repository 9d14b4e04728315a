// The one place that turns the mail profile into transports: the one the
// profile names, the one a send goes through (with the queue behind it),
// and the one a flush of the queue delivers with.
#ifndef TAVRIN_SUBMIT_TRANSPORT_FACTORY_H_
#define TAVRIN_SUBMIT_TRANSPORT_FACTORY_H_

#include <memory>

#include "submit/mail_profile.h"
#include "submit/queue/queue_flush.h"
#include "submit/transport/transport.h"

namespace tavrin {

// The transport the profile names, alone: the outbox, the sendmail program
// or SMTP.
std::unique_ptr<Transport> MakeTransport(const MailProfile& profile);

// The transport for the sends of one session: with transport=outbox the
// outbox; with sendmail or smtp that transport, with the queue behind it
// unless [Queue] enabled=0 turns it off.
std::unique_ptr<Transport> MakeSendTransport(const MailProfile& profile);

// What tavrin --flush delivers with: the profile's sendmail or SMTP
// transport, or none, with the reason, for transport=outbox.
FlushTransport MakeFlushTransport(const MailProfile& profile);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_TRANSPORT_FACTORY_H_
