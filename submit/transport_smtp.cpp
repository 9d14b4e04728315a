// SMTP submission through libcurl.
#include "submit/transport.h"

namespace tavrin {
namespace {

// The unnamed namespace hides this class, so other files reach it only through MakeSmtpTransport,
// as a Transport.
class SmtpTransport : public Transport {
 public:
  MailFailure Open() override {
    return {kMapNotSupported, "SMTP 送信はまだ使えません。",
            FailureKind::kGeneral};
  }
  SendResult Send(const Envelope&, const std::string&) override {
    // The envelope and message are ignored, and the failure matches the one Open returns.
    return {{kMapNotSupported, "SMTP 送信はまだ使えません。",
             FailureKind::kGeneral},
            {}};
  }
  MailFailure Close() override { return {}; }
};

}  // namespace

std::unique_ptr<Transport> MakeSmtpTransport(const MailProfile&) {
  return std::make_unique<SmtpTransport>();
}

}  // namespace tavrin
