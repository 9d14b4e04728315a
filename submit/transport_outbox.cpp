// The outbox transport.
#include "submit/transport.h"

namespace tavrin {
namespace {

// No call here does any sending: Open and Send each return the same kMapNotSupported failure, and
// Close hands back a value-initialised MailFailure.
class OutboxTransport : public Transport {
 public:
  MailFailure Open() override {
    return {kMapNotSupported, "この送信方法はまだ使えません。",
            FailureKind::kGeneral};
  }
  SendResult Send(const Envelope&, const std::string&) override {
    return {{kMapNotSupported, "この送信方法はまだ使えません。",
             FailureKind::kGeneral},
            {}};
  }
  MailFailure Close() override { return {}; }
};

}  // namespace

// The profile is not read; the caller owns the returned transport.
std::unique_ptr<Transport> MakeOutboxTransport(const MailProfile&) {
  return std::make_unique<OutboxTransport>();
}

}  // namespace tavrin
