// The SMTP transport's class, shared by its two files: transport_smtp.cpp
// (sign-on, one message at a time, the replies sorted into results) and
// transport_smtp_flight.cpp (messages in flight). Private to
// submit/transport/.
#ifndef TAVRIN_SUBMIT_TRANSPORT_SMTP_TRANSPORT_H_
#define TAVRIN_SUBMIT_TRANSPORT_SMTP_TRANSPORT_H_

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "submit/smtp/client.h"
#include "submit/smtp/connection.h"
#include "submit/smtp/describe.h"
#include "submit/smtp/url.h"
#include "submit/transport/secret.h"
#include "submit/transport/smtp_lanes.h"
#include "submit/transport/smtp_logon.h"
#include "submit/transport/transport.h"

namespace tavrin {
namespace smtp_transport {

inline constexpr int kDefaultTimeout = 60;
inline constexpr int kDefaultDataTimeout = 600;
inline constexpr int kDefaultMaxRecipients = 10000;
inline constexpr int kDefaultWindow = 100;
inline constexpr int kMaxConnections = 20;
// Message text kept for the messages in flight (for a 452's carry-over):
// past this, the oldest result is waited for before the next goes. A
// message over kQueuedMessageLimit never flies.
inline constexpr std::size_t kWindowBytes = 4 << 20;
inline const MailFailure kOutOfMemory = {
    mail_control_error::kInsufficientMemory, "メモリが足りません。",
    FailureKind::kTemporary};

// ---------------------------------------------------------------------------
// The transport.

struct TransactionResult {
  std::vector<RecipientRefusal> refused;
  std::vector<std::string> delivered;
  std::string reply;    // the answer to the end of the body, when accepted
  MailFailure failure;  // the transaction as a whole
};

class SmtpTransport : public Transport {
 public:
  explicit SmtpTransport(const SmtpOptions& options)
      : options_(options),
        timeout_(options.timeout > 0 ? options.timeout : kDefaultTimeout),
        data_timeout_(options.data_timeout > 0 ? options.data_timeout
                                               : kDefaultDataTimeout),
        max_recipients_(static_cast<std::size_t>(options.max_recipients > 0
                                                     ? options.max_recipients
                                                     : kDefaultMaxRecipients)),
        window_(static_cast<std::size_t>(options.window > 0 ? options.window
                                                            : kDefaultWindow)),
        connections_(static_cast<std::size_t>(
            options.connections > 1
                ? std::min(options.connections, kMaxConnections)
                : 1)),
        logon_(options, timeout_) {}
  ~SmtpTransport() override {
    lanes_.reset();
    Drop();
  }

  MailFailure Open() override;
  SendResult Send(const Envelope& envelope,
                  const std::string& message) override;
  SendResult SendText(const Envelope& envelope,
                      const MessageText& message) override;
  MailFailure Close() override;
  bool TakesNextEnvelope() const override { return true; }
  void ExpectNext(const Envelope& next) override { next_ = next; }
  void SendQueued(const Envelope& envelope, const std::string& message,
                  SendDone done) override;
  void SendQueuedText(const Envelope& envelope, const MessageText& message,
                      SendDone done) override;
  void Settle() override;
  void SettleAndEnd() override;
  std::vector<std::string> Describe() const override;

  // Lanes (transport_smtp_lanes.cpp): another transport for the same
  // server and secret, one connection, not yet connected; its connection
  // stops at once when cancel (a descriptor) becomes readable.
  std::unique_ptr<SmtpTransport> NewLane(int cancel) const;
  // Connects and signs on a lane made by NewLane.
  MailFailure ConnectLane();
  // The cancel descriptor of a lane made from this transport's connection.
  void SetCancel(int fd) {
    cancel_fd_ = fd;
    if (connection_) connection_->SetCancel(fd);
  }

 private:
  // A message written whole whose replies are still owed.
  struct Flight {
    Envelope envelope;
    std::string message;  // for the recipients a 452 carries over
    bool vouched;         // its maker vouched for CR LF and 7-bit octets
    SendDone done;
    SmtpTransaction t;
  };
  // Whether envelope's message can go in flight on the connection now
  // (signed on again where the server ended an idle one).
  bool ReadyToFly(const Envelope& envelope, const std::string& message,
                  MailFailure* failure);
  // SendQueued of message, whose maker vouched for it where vouched.
  void Queue(const Envelope& envelope, std::string message, bool vouched,
             SendDone done);
  // handed: set once done is called or kept by a message in flight.
  void QueueChecked(const Envelope& envelope, std::string message, bool vouched,
                    SendDone done, bool* handed);
  // Takes the oldest message's replies and hands over its result.
  void LandOldest();
  void Land(Flight* flight);
  // The recipients of f that a 452 put off, in transactions of their own
  // (on a new session where the one in use is ending).
  std::vector<SmtpTransaction> CarryOver(const Flight& f,
                                         const std::vector<std::string>& later);
  // Whether envelope's message goes to the lanes: connections= allows more
  // than one and the server takes no messages in flight (no CHUNKING);
  // the lanes start with this transport's connection.
  bool UseLanes();
  void CloseLanes();
  // Out of memory: every message in flight gets a temporary failure.
  void Abandon();

  MailFailure CheckProfile();
  MailFailure ReadCredentials();
  MailFailure Connect();
  void Drop();
  // May throw std::bad_alloc.
  SendResult SendChecked(const Envelope& envelope, const SmtpBody& message);
  SendResult CheckEnvelope(const Envelope& envelope) const;
  SendResult SortOut(const Envelope& envelope,
                     const std::vector<SmtpTransaction>& done) const;
  MailFailure RefusalSummary(
      const std::vector<RecipientRefusal>& refused) const;
  std::vector<SmtpTransaction> Submit(const Envelope& envelope,
                                      const SmtpBody& message,
                                      const std::optional<Envelope>& next,
                                      MailFailure* failure);
  TransactionResult Map(const SmtpTransaction& t) const;
  MailFailure Undelivered(const SmtpTransaction& t) const;
  SmtpDescriber Describer() const { return {url_.host, timeout_}; }
  MailFailure Describe(const SmtpError& e) const {
    return Describer().Error(e);
  }
  MailFailure DescribeIo(const IoError& io) const { return Describer().Io(io); }
  MailFailure Refused(const SmtpReply& reply) const {
    return Describer().Refused(reply);
  }
  std::string Server() const { return Describer().Server(); }

  SmtpOptions options_;
  int timeout_;
  int data_timeout_;  // for the reply to the end of the data
  std::size_t max_recipients_;
  std::size_t window_;
  std::size_t connections_;
  int cancel_fd_ = -1;  // for a lane: its SmtpConnection::SetCancel
  std::unique_ptr<SmtpLanes> lanes_;
  std::deque<Flight> flights_;
  std::size_t flight_bytes_ = 0;
  SmtpUrl url_;
  Secret secret_;  // held for a reconnect; wiped when the run signs off
  SmtpLogon logon_;
  bool opened_ = false;
  std::optional<Envelope> next_;  // the message after the coming one
  std::unique_ptr<SmtpConnection> connection_;
  std::unique_ptr<SmtpClient> client_;
};

}  // namespace smtp_transport
}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_TRANSPORT_SMTP_TRANSPORT_H_
