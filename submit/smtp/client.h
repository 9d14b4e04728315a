// The SMTP submission client: sign-on (greeting, EHLO, STARTTLS, AUTH) and
// message transactions with PIPELINING (RFC 2920) and CHUNKING (RFC 3030)
// where the server offers them, over an SmtpStream.
#ifndef TAVRIN_SUBMIT_SMTP_CLIENT_H_
#define TAVRIN_SUBMIT_SMTP_CLIENT_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "submit/smtp/connection.h"
#include "submit/smtp/reply.h"

namespace tavrin {

struct SmtpError {
  enum class Kind {
    kNone,
    kIo,           // io says what happened to the connection
    kMalformed,    // the server's answer is not SMTP
    kReply,        // reply refused the step (4xx or 5xx, or unexpected)
    kNoStartTls,   // TLS is required and the server does not offer it
    kInjection,    // bytes came with or after the STARTTLS reply
    kNoMechanism,  // no AUTH mechanism both sides know
    kAuthRefused,  // reply refused the credentials
    kAuthFailed,   // the SASL exchange broke off on this side
  };
  Kind kind = Kind::kNone;
  IoError io;
  SmtpReply reply;

  bool failed() const { return kind != Kind::kNone; }
};

struct SmtpCapabilities {
  bool pipelining = false;
  bool chunking = false;
  bool starttls = false;
  bool eight_bit_mime = false;
  std::set<std::string> auth;  // mechanism names, upper case
};

enum class TlsMode {
  kImplicit,   // the stream is TLS from the start (smtps://)
  kRequired,   // STARTTLS must succeed before anything else is sent
  kIfOffered,  // STARTTLS when offered, else plain text (loopback only)
};

struct SignOnOptions {
  std::string host;     // for the certificate check
  std::string port;     // for OAUTHBEARER
  std::string ca_file;  // extra trusted CAs, PEM
  std::string helo;     // the EHLO argument
  TlsMode tls = TlsMode::kRequired;
  int timeout_ms = 60000;
  std::string user;
  // The password or bearer token; empty for no AUTH. Not copied: what the
  // client builds from it is wiped once sent.
  std::string_view secret;
  bool secret_is_token = false;
};

// What became of one transaction. Replies are kept in the order of the
// commands; a command with no reply yet has none listed.
struct SmtpTransaction {
  std::vector<std::string> recipients;
  std::vector<SmtpReply> replies;  // MAIL, each RCPT, DATA or BDAT
  bool body_sent = false;          // the whole body (and end) was written
  bool final_answered = false;     // final holds the answer to the body
  SmtpReply final;
  SmtpError error;  // what ended it early, if anything

  bool mail_answered() const { return !replies.empty(); }
  std::size_t rcpt_answered() const {
    return replies.empty() ? 0
                           : std::min(replies.size() - 1, recipients.size());
  }
};

struct SmtpEnvelope {
  std::string from;
  std::vector<std::string> recipients;
};

class SmtpClient {
 public:
  explicit SmtpClient(SmtpStream* stream) : stream_(stream) {}

  // Reads the greeting, says EHLO, starts TLS as options say and
  // authenticates when a secret is given.
  SmtpError SignOn(const SignOnOptions& options);

  // Sends body (CR LF line ends) from `from` to recipients in transactions
  // of at most max_per_transaction recipients; a recipient answered 452 goes
  // into a later transaction. Stops at the first transaction that fails as
  // a whole and returns what became of each one tried.
  //
  // With PIPELINING in DATA mode, `next` (the envelope of the message that
  // will follow, where known) goes out with the end of this body; the next
  // SendMessage then starts from its replies.
  std::vector<SmtpTransaction> SendMessage(
      const std::string& from, const std::vector<std::string>& recipients,
      std::string_view body, std::size_t max_per_transaction,
      const SmtpEnvelope* next = nullptr);

  // True when a next envelope went out with the last body: its DATA may be
  // open, so only a SendMessage that PreparedFor accepts, or closing the
  // connection, may follow (a QUIT would become message text).
  bool has_prepared() const { return prepared_.has_value(); }
  bool PreparedFor(const std::string& from,
                   const std::vector<std::string>& recipients,
                   std::string_view body, std::size_t max) const;

  // QUIT, with its reply read.
  SmtpError Quit();

  const SmtpCapabilities& capabilities() const { return caps_; }
  const SmtpReply& last_reply() const { return last_; }
  // True when the connection may be used for another message.
  bool usable() const { return usable_; }

 private:
  friend class SmtpAuth;
  SmtpError ReadReply(SmtpReply* reply);
  SmtpError Send(std::string_view text);
  // Hands what the last read or write brought in (incoming_) to the reply
  // reader; then the failure of that read or write (io), or a malformed
  // reply when the reader could not take the bytes.
  SmtpError TakeIncoming(const IoError& io);
  SmtpError Command(std::string_view text, SmtpReply* reply);
  SmtpError Ehlo(const SignOnOptions& options);
  SmtpError StartTls(const SignOnOptions& options);
  SmtpError Authenticate(const SignOnOptions& options);
  // Without credentials, to a server that offers AUTH: an empty
  // transaction (MAIL FROM:<>, then RSET) tells whether it takes mail
  // unauthenticated at all. A 530 (RFC 4954: authentication required) to
  // MAIL fails the sign-on as that reply; any other answer to MAIL is left
  // to the messages.
  SmtpError CheckAuthNotRequired();

  std::string Envelope(const std::string& from,
                       const std::vector<std::string>& to,
                       std::string_view body) const;
  std::vector<std::string> NextBatch(std::vector<std::string>* pending,
                                     std::size_t max) const;
  // The commands of t's envelope, ended by DATA or by BDAT and the body,
  // as one write; *reset says whether an RSET went first.
  SmtpError WriteEnvelope(const std::string& from, SmtpTransaction* t,
                          std::string_view data, bool* reset);
  SmtpError ReadEnvelope(bool reset, SmtpTransaction* t);
  // The envelope one command at a time, for a server without PIPELINING.
  SmtpError StepEnvelope(const std::string& from, SmtpTransaction* t,
                         std::string_view data);
  SmtpError SendData(SmtpTransaction* t, std::string_view data,
                     const std::string& next_envelope);
  SmtpError ReadFinal(SmtpTransaction* t);
  // The envelope of the caller's next message (next_message, may be null),
  // to go out with the end of this body, when the server pipelines and it
  // fits one transaction; it is then remembered as prepared_, so that the
  // next SendMessage starts from its replies. Empty when none goes ahead.
  std::string PrepareAhead(const SmtpEnvelope* next_message,
                           std::string_view data,
                           std::size_t max_per_transaction);

  // What the transactions of one SendMessage share, and the steps of each.
  struct MessageRun;
  // t's envelope and its replies: pipelined, or one command at a time.
  // written: it already went out with the previous body.
  SmtpError RunEnvelope(const MessageRun& run, SmtpTransaction* t,
                        bool written);
  // After the envelope's replies: the body when DATA said 354, the end of
  // an empty DATA when no recipient was taken, else need_reset_ for a
  // transaction left open. The body goes with the envelope ahead.
  SmtpError FinishTransaction(const MessageRun& run, SmtpTransaction* t,
                              std::size_t accepted,
                              const std::vector<std::string>& next_recipients,
                              bool* written);
  // The envelope to go out with the end of this body: next_recipients',
  // this message's next batch (*written becomes true), when the server
  // pipelines; else the caller's next message's, from PrepareAhead.
  std::string EnvelopeAhead(const MessageRun& run,
                            const std::vector<std::string>& next_recipients,
                            bool* written);

  SmtpStream* stream_;
  SmtpReplyReader reader_;
  std::string incoming_;
  SmtpCapabilities caps_;
  SmtpReply last_;
  int timeout_ms_ = 60000;
  bool usable_ = false;
  bool tls_ = false;
  bool need_reset_ = false;  // the last transaction may still be open
  std::optional<SmtpTransaction> prepared_;  // envelope sent, unanswered
  std::string prepared_from_;
  bool prepared_eight_bit_ = false;
};

// The body as it goes after DATA: every line starting with "." gets one
// more, and the end-of-data line follows. CR and LF alone are made CR LF so
// no byte sequence in the body can end the data early.
std::string DotStuffed(std::string_view body);
// The body with every bare CR or LF made CR LF (for BDAT, which needs no
// stuffing but must carry the same lines).
std::string WithCrLf(std::string_view body);
// Whether body has octets over 127 (and so needs BODY=8BITMIME).
bool HasEightBit(std::string_view body);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_SMTP_CLIENT_H_
