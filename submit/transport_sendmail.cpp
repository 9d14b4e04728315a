// The sendmail transport.
#include "submit/transport.h"

namespace tavrin {
namespace {

// The class keeps no state, so Open, Send and Close give the same answers in whatever order they
// are called.
class SendmailTransport : public Transport {
 public:
  MailFailure Open() override {
    return {kMapNotSupported, "この送信方法はまだ使えません。",
            FailureKind::kGeneral};
  }
  SendResult Send(const Envelope&, const std::string&) override {
    // The first inner list repeats Open's three values; the empty second one is value-initialised.
    return {{kMapNotSupported, "この送信方法はまだ使えません。",
             FailureKind::kGeneral},
            {}};
  }
  MailFailure Close() override { return {}; }
};

}  // namespace

std::unique_ptr<Transport> MakeSendmailTransport(const MailProfile&) {
  return std::make_unique<SendmailTransport>();
}

}  // namespace tavrin
