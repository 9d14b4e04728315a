// The SMTP submission client: sign-on (greeting, EHLO, STARTTLS, AUTH) and
// message transactions with PIPELINING (RFC 2920) and CHUNKING (RFC 3030)
// where the server offers them, over an SmtpStream, as one state machine.
#ifndef TAVRIN_SUBMIT_SMTP_CLIENT_H_
#define TAVRIN_SUBMIT_SMTP_CLIENT_H_

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/envelope.h"
#include "submit/smtp/body.h"
#include "submit/smtp/connection.h"
#include "submit/smtp/redact.h"
#include "submit/smtp/reply.h"

namespace tavrin {

// The steps of a session. Every command puts the session in the state of
// its step, and its reply is read in that state: SmtpStateTakes says which
// reply classes each state takes as going on. A 4xx or 5xx is a refusal
// that any state takes; any other class a state does not take ends the
// session, whatever the server meant by it.
enum class SmtpState {
  kClosed,     // no session: none yet, or it ended; only closing is left
  kGreeting,   // connected: the server's 220 is awaited
  kEhlo,       // 250
  kHelo,       // 250
  kStartTls,   // 220, then the handshake
  kAuth,       // 334 for the next step, 235 at the end
  kReady,      // signed on, no transaction open
  kRset,       // 250
  kMail,       // 250
  kRcpt,       // 250 or 251
  kData,       // 354: the body may follow
  kBody,       // the body is being written: no reply may come yet
  kEndOfData,  // "." or BDAT ... LAST written: 250 means delivered
  kQuit,       // 221
};

// The command a state's reply answers, as the user's messages name it.
const char* SmtpStateName(SmtpState state);
// Whether a reply of reply_class (2 to 5) lets a session in state go on
// (2xx and 3xx) or refuses the step (4xx and 5xx, taken in every state
// where a reply may come).
bool SmtpStateTakes(SmtpState state, int reply_class);

struct SmtpError {
  enum class Kind {
    kNone,
    kIo,           // io says what happened to the connection
    kMalformed,    // the server's answer is not SMTP
    kReply,        // reply refused the step (4xx or 5xx, or not the code
                   // the step needs, such as a 2xx greeting other than 220)
    kOutOfTurn,    // reply is of a class that state does not take
    kUnsolicited,  // a reply came that no command asked for, or before the
                   // end of the data it answers had been written
    kNoStartTls,   // TLS is required and the server does not offer it
    kInjection,    // bytes came with or after the STARTTLS reply
    kNoMechanism,  // no AUTH mechanism both sides know
    kAuthRefused,  // reply refused the credentials
    kAuthFailed,   // the SASL exchange broke off on this side
    kTooBig,       // the message (size octets) is over the server's SIZE
                   // (limit); nothing of it was sent
  };
  Kind kind = Kind::kNone;
  IoError io;
  SmtpReply reply;
  SmtpState state = SmtpState::kClosed;  // the step it happened in
  std::uint64_t size = 0, limit = 0;     // for kTooBig

  bool failed() const { return kind != Kind::kNone; }
};

struct SmtpCapabilities {
  bool pipelining = false;
  bool chunking = false;
  bool starttls = false;
  bool eight_bit_mime = false;
  bool size = false;             // SIZE (RFC 1870): MAIL says the size
  std::uint64_t size_limit = 0;  // the largest message taken; 0: none said
  std::set<std::string> auth;    // mechanism names, upper case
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
  int timeout_ms = 60000;  // for each reply and for the TLS handshake
  // For the reply to the end of the data (RFC 5321 4.5.3.2.6: 10 minutes).
  int data_timeout_ms = 600000;
  std::string user;
  // The password or bearer token; empty for no AUTH. Not copied, but for
  // the scrubbing of server text; what the client builds from it is wiped
  // once sent.
  std::string_view secret;
  bool secret_is_token = false;
};

// What became of one transaction. Replies are kept in the order of the
// commands, as far as they were answered with a reply their step takes.
struct SmtpTransaction {
  std::vector<std::string> recipients;
  std::vector<SmtpReply> replies;  // MAIL, each RCPT, DATA (not for BDAT)
  // How far it got: kMail when it ended before the body (replies say how);
  // kBody when the body was not all written; kEndOfData when all of it
  // and its end went out and no reply to that end was taken; kReady when
  // final holds that reply.
  SmtpState reached = SmtpState::kMail;
  SmtpReply final;
  SmtpError error;  // what ended it early, if anything

  bool mail_answered() const { return !replies.empty(); }
  std::size_t rcpt_answered() const {
    return replies.empty() ? 0
                           : std::min(replies.size() - 1, recipients.size());
  }
  // The recipients accepted by RCPT have it: the end of the data, written
  // after the whole body, was answered 2xx.
  bool delivered() const {
    return reached == SmtpState::kReady && final.reply_class() == 2 &&
           !error.failed();
  }
};

class SmtpClient {
 public:
  explicit SmtpClient(SmtpStream* stream) : stream_(stream) {}

  // Reads the greeting, says EHLO, starts TLS as options say and
  // authenticates when a secret is given.
  SmtpError SignOn(const SignOnOptions& options);

  // Sends body from `from` to recipients in transactions of at most
  // max_per_transaction recipients; a recipient answered 452 goes into a
  // later transaction. Stops at the first transaction that fails as a
  // whole and returns what became of each one tried. The body is read from
  // its pieces as it goes out (each bare CR or LF sent as CR LF, stuffed
  // for DATA), through a buffer of fixed size: it is never copied whole.
  //
  // With PIPELINING in DATA mode, `next` (the envelope of the message that
  // will follow, where known) goes out with the end of this body; the next
  // SendMessage then starts from its replies.
  std::vector<SmtpTransaction> SendMessage(
      const std::string& from, const std::vector<std::string>& recipients,
      const SmtpBody& body, std::size_t max_per_transaction,
      const Envelope* next = nullptr);
  // As above, for a body held as one string.
  std::vector<SmtpTransaction> SendMessage(
      const std::string& from, const std::vector<std::string>& recipients,
      std::string_view body, std::size_t max_per_transaction,
      const Envelope* next = nullptr);

  // True when a next envelope went out with the last body: its DATA may be
  // open, so only a SendMessage that PreparedFor accepts, or closing the
  // connection, may follow (a QUIT would become message text).
  bool has_prepared() const {
    return state_ != SmtpState::kClosed && !awaiting_.empty();
  }
  bool PreparedFor(const std::string& from,
                   const std::vector<std::string>& recipients,
                   const SmtpBody& body, std::size_t max) const;

  // Messages in flight (PIPELINING with CHUNKING, see flight.cpp).
  //
  // Whether Launch may be used: the server pipelines BDAT transactions and
  // the session is open.
  bool can_launch() const {
    return caps_.pipelining && caps_.chunking && state_ != SmtpState::kClosed &&
           !quit_launched_;
  }
  // Writes the one transaction of a message to t->recipients (RSET first
  // when a transaction is open or in flight, MAIL, each RCPT, BDAT ... LAST
  // and the body) without waiting for a reply; Land takes its replies, in
  // the order the messages were launched. On failure the session is ended
  // and t says how far the message got; a message over the server's SIZE
  // fails with kTooBig and nothing written.
  SmtpError Launch(const std::string& from, const SmtpBody& body,
                   SmtpTransaction* t);
  // Takes the replies of the oldest message launched into t, the one it was
  // launched with, under the same rules as SendMessage's.
  SmtpError Land(SmtpTransaction* t);
  // With PIPELINING and the session open: writes QUIT after the messages
  // launched, before their replies are taken (RFC 2920 lets QUIT end a
  // group), so the session ends without a round trip of its own. Land
  // still takes their replies; then LandQuit takes QUIT's. False when it
  // was not written (no PIPELINING, or the session has ended).
  bool LaunchQuit();
  // Takes the reply to the QUIT launched and ends the session, whatever
  // the reply: each message already has its answer, and a missing or odd
  // answer to QUIT changes none of them.
  void LandQuit();
  bool quit_launched() const { return quit_launched_; }

  // QUIT, with its reply read.
  SmtpError Quit();

  const SmtpCapabilities& capabilities() const { return caps_; }
  // What the last sign-on saw, for a report of the session: the lines of
  // the server's last EHLO reply after the first (its extensions, as sent;
  // empty after HELO), whether the session runs over TLS, and the AUTH
  // mechanism used (empty: none).
  const std::vector<std::string>& ehlo_keywords() const {
    return ehlo_keywords_;
  }
  bool tls() const { return tls_; }
  const std::string& auth_mechanism() const { return auth_mechanism_; }
  const SmtpReply& last_reply() const { return last_; }
  SmtpState state() const { return state_; }
  // True when the connection may be used for another message.
  bool usable() const {
    return state_ != SmtpState::kClosed && !quit_launched_;
  }

 private:
  friend class SmtpAuth;

  // The protocol core (session.cpp). Every command sent is listed in
  // awaiting_ with its state until its reply is taken.
  //
  // Sends text whose commands are already in awaiting_. end_of_data: where
  // in text the end of a message's data ends (npos: none), so that a reply
  // that came before it is known for one.
  SmtpError Send(std::string_view text,
                 std::size_t end_of_data = std::string::npos);
  // Takes the reply to the oldest command in awaiting_, within its state's
  // time, and checks it against that state.
  SmtpError Take(SmtpReply* reply);
  // One command and its reply (in state), checked that nothing else came.
  SmtpError Command(std::string_view text, SmtpState state, SmtpReply* reply);
  // With every command answered, nothing more may have come.
  SmtpError CheckQuiet(SmtpState after);
  // Hands what the last read or write brought in (incoming_) to the reply
  // reader; then the failure of that read or write, or a flood when the
  // reader could not take the bytes.
  SmtpError TakeIncoming(const IoError& io, SmtpState state);
  // Ends the session: the error, which happened in state, is returned.
  SmtpError Broken(SmtpError error, SmtpState state);

  // Sign-on (client.cpp): the greeting, EHLO, STARTTLS and AUTH.
  SmtpError SignOnSteps(const SignOnOptions& options);
  SmtpError Ehlo(const SignOnOptions& options);
  SmtpError StartTls(const SignOnOptions& options);
  SmtpError Authenticate(const SignOnOptions& options);
  // Without credentials, to a server that offers AUTH: an empty
  // transaction (MAIL FROM:<>, then RSET) tells whether it takes mail
  // unauthenticated at all. A 530 (RFC 4954: authentication required) to
  // MAIL fails the sign-on as that reply; any other answer to MAIL is left
  // to the messages.
  SmtpError CheckAuthNotRequired();

  // Transactions (transaction.cpp).
  // What the transactions of one SendMessage share.
  struct MessageRun {
    const std::string& from;
    const SmtpBody& body;
    std::size_t max_per_transaction;
    const Envelope* next_message;  // the caller's next message, or null
  };
  // "MAIL FROM:<from>", with BODY=8BITMIME where eight_bit and the server
  // has it, and SIZE=octets where the server has SIZE (octets 0: not known).
  std::string MailCommand(const std::string& from, bool eight_bit,
                          std::uint64_t octets) const;
  // The commands of an envelope (RSET first when a transaction is open),
  // listed in awaiting_; DATA or BDAT not included. The transaction counts
  // as open from here.
  std::string EnvelopeCommands(const std::string& from,
                               const std::vector<std::string>& to,
                               bool eight_bit, std::uint64_t octets);
  std::vector<std::string> NextBatch(std::vector<std::string>* pending,
                                     std::size_t max) const;
  // t's envelope and its replies: pipelined, or one command at a time.
  // written: it already went out with the previous body.
  SmtpError RunEnvelope(const MessageRun& run, SmtpTransaction* t,
                        bool written);
  // t's envelope, ended by DATA or by BDAT and the body, as one write.
  SmtpError WriteEnvelope(const MessageRun& run, SmtpTransaction* t);
  SmtpError ReadEnvelope(SmtpTransaction* t);
  // The envelope one command at a time, for a server without PIPELINING.
  SmtpError StepEnvelope(const MessageRun& run, SmtpTransaction* t);
  // After the envelope's replies: the body when DATA said 354 (the end of
  // an empty DATA when no recipient was taken), with the envelope ahead.
  SmtpError FinishTransaction(const MessageRun& run, SmtpTransaction* t,
                              std::size_t accepted,
                              const std::vector<std::string>& next_recipients);
  // Writes the body after a 354 and its end (with next_envelope after it,
  // in the same write), then takes the reply to the end. body null: the
  // end of an empty DATA.
  SmtpError SendData(SmtpTransaction* t, const SmtpBody* body,
                     const std::string& next_envelope);
  // Writes prefix (the commands that announce the body), the body as mode
  // makes it, and after (in the write that ends the body), marking the end
  // of the body for the replies that come before it. With kCrLf the body
  // must come to body.octets octets, as BDAT announced: one more is never
  // written, and one fewer ends the session before its end.
  SmtpError WriteBody(const SmtpBody& body, SmtpBodyWriter::Mode mode,
                      std::string_view prefix, std::string_view after);
  // Writes text that is part of a body (or goes before it) but not its end:
  // a failure leaves the body not all written.
  SmtpError SendPiece(std::string_view text);
  SmtpError ReadFinal(SmtpTransaction* t);
  // The envelope to go out with the end of this body, listed in awaiting_:
  // next_recipients', this message's next batch, when the server
  // pipelines; else the caller's next message's, from PrepareAhead.
  std::string EnvelopeAhead(const MessageRun& run,
                            const std::vector<std::string>& next_recipients);
  // The envelope of the caller's next message (next_message, may be null),
  // when the server pipelines and it fits one transaction; it is then
  // remembered in ahead_, so that the next SendMessage starts from its
  // replies. Empty when none goes ahead.
  std::string PrepareAhead(const Envelope* next_message, bool eight_bit,
                           std::size_t max_per_transaction);

  SmtpStream* stream_;
  SmtpReplyReader reader_;
  std::string incoming_;
  SmtpCapabilities caps_;
  std::vector<std::string> ehlo_keywords_;
  std::string auth_mechanism_;
  SmtpReply last_;
  SmtpRedactor redactor_;
  int timeout_ms_ = 60000;
  int data_timeout_ms_ = 600000;
  bool tls_ = false;
  // Where the session stands at rest: kReady with no transaction open,
  // kMail to kEndOfData with one still open (an RSET comes first), kClosed.
  SmtpState state_ = SmtpState::kClosed;
  std::deque<SmtpState> awaiting_;  // commands sent, replies owed
  // Replies taken in this session, and for each end of data in awaiting_
  // (in order) how many replies had come whole when it went out: its own
  // reply cannot be among them.
  std::uint64_t taken_ = 0;
  std::deque<std::uint64_t> end_limits_;
  Envelope ahead_;  // the envelope sent with the last body, if any
  bool ahead_eight_bit_ = false;
  bool quit_launched_ = false;  // QUIT written after messages in flight
};

// The recipients of t to go into a later transaction: those put off with
// 452 where t delivered to others (none where it failed as a whole).
std::vector<std::string> CarriedOver(const SmtpTransaction& t);

// The body as it goes after DATA: every line starting with "." gets one
// more, and the end-of-data line follows. CR and LF alone are made CR LF so
// no byte sequence in the body can end the data early. (What SmtpBodyWriter
// writes, made whole; for tests and small bodies.)
std::string DotStuffed(std::string_view body);
// The body with every bare CR or LF made CR LF (for BDAT, which needs no
// stuffing but must carry the same lines), made whole as DotStuffed is.
std::string WithCrLf(std::string_view body);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_SMTP_CLIENT_H_
